// The real text dialog, driven by its controls as a user would: text typed
// into the box, Save pressed, Esc pressed.
#include <windows.h>
#include <commctrl.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/dialogs.h"

namespace {

using namespace std::chrono_literals;

// The dialog's window once it is ready to use (it opens on a thread of its
// own). The window exists before its controls do; the dialog box shows it only
// after every control is made and the dialog procedure has set them up, so a
// visible window is a complete one.
HWND wait_for_window(const wchar_t* title) {
  for (int i = 0; i < 400; ++i) {
    HWND window = FindWindowW(L"#32770", title);
    if (window != nullptr && IsWindowVisible(window)) return window;
    std::this_thread::sleep_for(25ms);
  }
  return nullptr;
}

bool wait_until_gone(HWND window) {
  for (int i = 0; i < 400 && IsWindow(window); ++i) std::this_thread::sleep_for(25ms);
  return !IsWindow(window);
}

// The multi-line box: the dialog's only edit control.
HWND text_box(HWND dialog) { return FindWindowExW(dialog, nullptr, L"Edit", nullptr); }

std::wstring box_text(HWND box) {
  std::wstring text(static_cast<std::size_t>(GetWindowTextLengthW(box)) + 1, L'\0');
  text.resize(static_cast<std::size_t>(GetWindowTextW(box, text.data(), static_cast<int>(text.size()))));
  return text;
}

TEST(DialogsWin32, TextDialogShowsTheTextAndSavesWhatWasWrittenWithPlainLineEnds) {
  auto dialogs = nalfor::platform::make_system_dialogs();
  std::promise<std::string> saved;
  dialogs->edit_text({"Nalfor test vocabulary", "Words:", "Dvo\xC5\x99\xC3\xA1k\nNalfor"},
                     [&](std::string text) { saved.set_value(std::move(text)); });
  HWND dialog = wait_for_window(L"Nalfor test vocabulary");
  ASSERT_NE(dialog, nullptr);
  HWND box = text_box(dialog);
  ASSERT_NE(box, nullptr);
  EXPECT_EQ(box_text(box), L"Dvo\u0159\u00e1k\r\nNalfor");
  // A second request brings the open dialog forward instead of a second one.
  dialogs->edit_text({"Nalfor test vocabulary", "Words:", ""}, [](std::string) { FAIL(); });
  SendMessageW(box, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(L"Kubernetes\r\nM\u00fcller"));
  SendMessageW(GetDlgItem(dialog, IDOK), BM_CLICK, 0, 0);
  auto result = saved.get_future();
  ASSERT_EQ(result.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(result.get(), "Kubernetes\nM\xC3\xBCller");
  EXPECT_TRUE(wait_until_gone(dialog));
}

TEST(DialogsWin32, EscClosesWithoutSavingAndCloseAllEndsAnOpenDialog) {
  auto dialogs = nalfor::platform::make_system_dialogs();
  bool saved = false;
  dialogs->edit_text({"Nalfor test escape", "Words:", "kept"}, [&](std::string) { saved = true; });
  HWND dialog = wait_for_window(L"Nalfor test escape");
  ASSERT_NE(dialog, nullptr);
  HWND box = text_box(dialog);
  ASSERT_NE(box, nullptr);
  PostMessageW(box, WM_KEYDOWN, VK_ESCAPE, 0);
  PostMessageW(box, WM_KEYUP, VK_ESCAPE, 0);
  EXPECT_TRUE(wait_until_gone(dialog));

  dialogs->edit_text({"Nalfor test escape", "Words:", "kept"}, [&](std::string) { saved = true; });
  dialog = wait_for_window(L"Nalfor test escape");
  ASSERT_NE(dialog, nullptr);
  dialogs->close_all();  // as at quit: returns once the dialog has gone
  EXPECT_FALSE(IsWindow(dialog));
  EXPECT_FALSE(saved);
}

TEST(DialogsWin32, ShortcutDialogShowsTheKeysAndStaysOpenWithTheReasonWhenRefused) {
  using nalfor::platform::Chord;
  using nalfor::platform::Modifiers;
  auto dialogs = nalfor::platform::make_system_dialogs();
  std::vector<Chord> offered;
  std::mutex mutex;
  dialogs->capture_shortcut({"Nalfor test shortcut", "Press the new shortcut:", Chord{Modifiers::alt, VK_SPACE}},
                            [&](Chord chord) -> std::optional<std::string> {
                              std::lock_guard lock(mutex);
                              offered.push_back(chord);
                              if (offered.size() == 1) return "Another program uses Ctrl + Shift + F9.";
                              return std::nullopt;
                            });
  HWND dialog = wait_for_window(L"Nalfor test shortcut");
  ASSERT_NE(dialog, nullptr);
  HWND control = FindWindowExW(dialog, nullptr, HOTKEY_CLASSW, nullptr);
  ASSERT_NE(control, nullptr);
  EXPECT_EQ(SendMessageW(control, HKM_GETHOTKEY, 0, 0), MAKEWORD(VK_SPACE, HOTKEYF_ALT));

  SendMessageW(control, HKM_SETHOTKEY, MAKEWORD(VK_F9, HOTKEYF_CONTROL | HOTKEYF_SHIFT), 0);
  SendMessageW(GetDlgItem(dialog, IDOK), BM_CLICK, 0, 0);
  ASSERT_TRUE(IsWindow(dialog));  // refused: still open, saying why
  wchar_t reason[256] = {};
  GetDlgItemTextW(dialog, 102, reason, 256);
  EXPECT_EQ(std::wstring(reason), L"Another program uses Ctrl + Shift + F9.");

  SendMessageW(GetDlgItem(dialog, IDOK), BM_CLICK, 0, 0);
  EXPECT_TRUE(wait_until_gone(dialog));
  std::lock_guard lock(mutex);
  ASSERT_EQ(offered.size(), 2u);
  EXPECT_EQ(offered[0], (Chord{Modifiers::ctrl | Modifiers::shift, VK_F9}));
}

}  // namespace
