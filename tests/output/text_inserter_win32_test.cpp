// The real clipboard and SendInput: round trips through another process,
// typing and pasting into a real EDIT control, and a clipboard that another
// process keeps open.
#include "output/text_inserter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "input_test_support_win32.h"
#include "platform/win32/utf.h"

namespace {

namespace ti = nalfor::text_inserter;
using nalfor::platform::win32::narrow;
using nalfor::platform::win32::widen;
using nalfor::test::DesktopLock;
using nalfor::test::HeldByHelper;
using nalfor::test::hex_units;
using nalfor::test::run_helper;

// "Grüße, Мир, 日本 😀" with a character beyond the Basic Multilingual Plane.
const std::wstring kWide = L"Gr\u00fc\u00dfe, \u041c\u0438\u0440, \u65e5\u672c \U0001F600";

// A focused multi-line EDIT control in a window of this thread.
class EditWindow {
 public:
  EditWindow() {
    frame_ = ::CreateWindowExW(0, L"STATIC", L"nalfor input test", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 10, 10, 400,
                               200, nullptr, nullptr, ::GetModuleHandleW(nullptr), nullptr);
    edit_ = ::CreateWindowExW(0, L"EDIT", L"", WS_CHILD | WS_VISIBLE | ES_MULTILINE | ES_AUTOVSCROLL, 0, 0, 380,
                              160, frame_, nullptr, ::GetModuleHandleW(nullptr), nullptr);
    ::ShowWindow(frame_, SW_SHOW);
    ::SetForegroundWindow(frame_);
    ::SetFocus(edit_);
    pump(std::chrono::milliseconds(50));
  }
  ~EditWindow() { ::DestroyWindow(frame_); }
  EditWindow(const EditWindow&) = delete;
  EditWindow& operator=(const EditWindow&) = delete;

  bool focused() const { return ::GetFocus() == edit_; }

  std::wstring text() const {
    std::wstring buffer(static_cast<std::size_t>(::GetWindowTextLengthW(edit_)) + 1, L'\0');
    buffer.resize(static_cast<std::size_t>(::GetWindowTextW(edit_, buffer.data(), static_cast<int>(buffer.size()))));
    return buffer;
  }

  // Runs work on another thread while this one delivers the key events to the control.
  template <class Work>
  void while_pumping(Work work) {
    std::atomic<bool> done{false};
    std::thread worker([&] {
      work();
      done = true;
    });
    while (!done) pump(std::chrono::milliseconds(5));
    worker.join();
    pump(std::chrono::milliseconds(100));
  }

  static void pump(std::chrono::milliseconds how_long) {
    const auto until = std::chrono::steady_clock::now() + how_long;
    do {
      MSG msg;
      while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        ::TranslateMessage(&msg);
        ::DispatchMessageW(&msg);
      }
      ::Sleep(1);
    } while (std::chrono::steady_clock::now() < until);
  }

 private:
  HWND frame_ = nullptr;
  HWND edit_ = nullptr;
};

TEST(TextInserterWin32, ClipboardRoundTripWithAnotherProcess) {
  DesktopLock desktop;
  const std::string text = narrow(kWide);
  ASSERT_TRUE(ti::set_clipboard_text(text));
  EXPECT_EQ(ti::get_clipboard_text(), text);
  EXPECT_EQ(run_helper(L"expect-clipboard " + hex_units(kWide)), 0);

  const std::wstring other = L"\u0391\u03b2\u03b3 \U0001F680 \u05e9\u05dc\u05d5\u05dd";
  ASSERT_EQ(run_helper(L"set-clipboard " + hex_units(other)), 0);
  EXPECT_EQ(ti::get_clipboard_text(), narrow(other));
  ASSERT_EQ(run_helper(L"set-clipboard " + hex_units(L"")), 0);
  EXPECT_EQ(ti::get_clipboard_text(), "");  // present, not absent
}

TEST(TextInserterWin32, TypesIntoAnEditControl) {
  DesktopLock desktop;
  EditWindow edit;
  ASSERT_TRUE(edit.focused());
  ti::InsertionResult result;
  edit.while_pumping([&] { result = ti::insert_text("line one\r\n" + narrow(kWide), "keyboard"); });
  EXPECT_EQ(result, (ti::InsertionResult{false, true}));
  EXPECT_EQ(edit.text(), L"line one\r\n" + kWide);
}

TEST(TextInserterWin32, PastesIntoAnEditControlAndRestoresTheClipboard) {
  DesktopLock desktop;
  ASSERT_TRUE(ti::set_clipboard_text("earlier \xE2\x9C\x93"));
  EditWindow edit;
  ASSERT_TRUE(edit.focused());
  ti::InsertionResult result;
  edit.while_pumping([&] { result = ti::insert_text(narrow(kWide)); });
  EXPECT_EQ(result, (ti::InsertionResult{true, true}));
  EXPECT_EQ(edit.text(), kWide);
  EXPECT_EQ(ti::get_clipboard_text(), "earlier \xE2\x9C\x93");
  EXPECT_EQ(run_helper(L"expect-clipboard " + hex_units(L"earlier \u2713")), 0);
}

TEST(TextInserterWin32, ClipboardHeldOpenByAnotherProcessMakesTheWriteGiveUp) {
  DesktopLock desktop;
  ASSERT_TRUE(ti::set_clipboard_text("before"));
  HeldByHelper holder(L"hold-clipboard");
  ASSERT_TRUE(holder.ready());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(ti::set_clipboard_text("blocked"));
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, std::chrono::milliseconds(250));  // 15 tries, 0.02 s apart
  EXPECT_LT(waited, std::chrono::seconds(3));
  EXPECT_EQ(ti::insert_text("blocked", "clipboard", false), (ti::InsertionResult{false, false}));
  EXPECT_EQ(ti::get_clipboard_text(), std::nullopt);
  EXPECT_EQ(holder.finish(), 0);
  EXPECT_EQ(ti::get_clipboard_text(), "before");
}

}  // namespace
