// The real clipboard and SendInput: round trips through another process,
// typing and pasting into a real EDIT control, the whole earlier clipboard put
// back, a clipboard that another process keeps open or changes meanwhile, a
// late reader, the chord after the user's Alt and the chord for consoles.
#include "output/text_inserter.h"  // before windows.h, whose macros share its names

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "input_test_support_win32.h"
#include "platform/win32/utf.h"

namespace {

namespace output = nalfor::output;
using nalfor::platform::Key;
using nalfor::platform::KeyStroke;
using nalfor::platform::win32::narrow;
using nalfor::platform::win32::widen;
using nalfor::test::DesktopLock;
using nalfor::test::HeldByHelper;
using nalfor::test::hex_units;
using nalfor::test::run_helper;

// "Grüße, Мир, 日本 😀" with a character beyond the Basic Multilingual Plane.
const std::wstring kWide = L"Gr\u00fc\u00dfe, \u041c\u0438\u0440, \u65e5\u672c \U0001F600";

// A focused multi-line EDIT control in a window of this thread. A frame
// without a system menu doesn't go into menu mode when Alt comes up alone.
class EditWindow {
 public:
  // Needs the constructing thread to run a message loop, because both windows belong to it.
  explicit EditWindow(DWORD frame_style = WS_OVERLAPPEDWINDOW) {
    // The predefined STATIC class saves registering a window class for a mere frame.
    frame_ = ::CreateWindowExW(0, L"STATIC", L"nalfor input test", frame_style | WS_VISIBLE, 10, 10, 400, 200, nullptr,
                               nullptr, ::GetModuleHandleW(nullptr), nullptr);
    edit_ = ::CreateWindowExW(0, L"EDIT", L"", WS_CHILD | WS_VISIBLE | ES_MULTILINE | ES_AUTOVSCROLL, 0, 0, 380, 160,
                              frame_, nullptr, ::GetModuleHandleW(nullptr), nullptr);
    ::ShowWindow(frame_, SW_SHOW);
    ::SetForegroundWindow(frame_);
    ::SetFocus(edit_);
    // Lets the messages about showing, activation and focus be handled before a test types or
    // checks the focus.
    pump(std::chrono::milliseconds(50));
  }
  // Destroying the frame takes its child, the EDIT control, with it. Windows permits this only on
  // the thread that made the window.
  ~EditWindow() { ::DestroyWindow(frame_); }
  EditWindow(const EditWindow&) = delete;
  EditWindow& operator=(const EditWindow&) = delete;

  // GetFocus looks at the calling thread's own queue, so a call from a worker thread would give
  // false.
  bool focused() const { return ::GetFocus() == edit_; }

  std::wstring text() const {
    // One unit more than the length, for the terminating null that GetWindowTextW writes. The
    // resize then cuts to the count it returns, so an empty control goes from one unit to none.
    std::wstring buffer(static_cast<std::size_t>(::GetWindowTextLengthW(edit_)) + 1, L'\0');
    buffer.resize(static_cast<std::size_t>(::GetWindowTextW(edit_, buffer.data(), static_cast<int>(buffer.size()))));
    return buffer;
  }

  // Runs work on another thread while this one delivers the key events to the control.
  template <class Work>
  void while_pumping(Work work) {
    // The control handles keys and reads the clipboard only while its own thread dispatches
    // messages. Running the work here instead would leave an insertion waiting for a paste that
    // can't happen yet.
    std::atomic<bool> done{false};
    std::thread worker([&] {
      work();
      done = true;
    });
    while (!done) pump(std::chrono::milliseconds(5));
    worker.join();
    // The work can return while injected keys are still queued, so the queue gets another 100 ms
    // before the caller reads the text.
    pump(std::chrono::milliseconds(100));
  }

  static void pump(std::chrono::milliseconds how_long) {
    const auto until = std::chrono::steady_clock::now() + how_long;
    // The condition comes last, so even a duration of zero drains the queue once.
    do {
      MSG msg;
      // The null window takes messages for every window of this thread, both the frame and the
      // control. PeekMessageW returns at once when the queue is empty, which lets the time limit
      // work.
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

// The system's clipboard and keyboard, with sleeps that really sleep but first
// run a test's action, and the key batches recorded on their way out.
class ScriptedDesktop {
 public:
  class Sleeper final : public nalfor::platform::Sleeper {
   public:
    // Runs on whichever thread calls sleep, with the seconds asked for, which tell a test which
    // wait it is in. Empty means no action.
    std::function<void(double)> action;
    void sleep(double seconds) override {
      // Whatever the action changes is in place before the real wait begins, and the time it takes
      // adds to that wait.
      if (action) action(seconds);
      real_->sleep(seconds);
    }

   private:
    std::unique_ptr<nalfor::platform::Sleeper> real_ = nalfor::platform::make_system_sleeper();
  };
  class Keyboard final : public nalfor::platform::KeyboardOutput {
   public:
    std::size_t send(std::span<const KeyStroke> strokes) override {
      {
        // The lock covers just the copy and is released before the real send, so batches() never
        // waits for the system.
        std::lock_guard lock(mutex_);
        batches_.emplace_back(strokes.begin(), strokes.end());
      }
      // The caller sees the real count, so recording doesn't change what it decides.
      return real_->send(strokes);
    }
    bool is_down(Key key) override { return real_->is_down(key); }
    nalfor::platform::InputTarget target() override { return real_->target(); }
    std::vector<std::vector<KeyStroke>> batches() const {
      std::lock_guard lock(mutex_);
      return batches_;
    }

   private:
    // Mutable so that the const batches() can lock it too.
    mutable std::mutex mutex_;
    std::vector<std::vector<KeyStroke>> batches_;
    std::unique_ptr<nalfor::platform::KeyboardOutput> real_ = nalfor::platform::make_system_keyboard_output();
  };

  std::unique_ptr<nalfor::platform::Clipboard> clipboard = nalfor::platform::make_system_clipboard();
  Keyboard keyboard;
  Sleeper sleeper;
  // Built from the three members above and so declared after them: members are initialised in
  // order of declaration.
  output::Desktop desktop{*clipboard, keyboard, sleeper};
};

// The modifier goes down first and comes up last, so V is pressed and released while Control is
// held. The last field is true for a key-up.
const std::vector<KeyStroke> kCtrlV{
    {Key::control, 0, false}, {Key::v, 0, false}, {Key::v, 0, true}, {Key::control, 0, true}};

// The identifiers of the formats now on the clipboard. A set drops their order, so comparing two
// of them shows formats added or lost, not reordered ones.
std::set<UINT> clipboard_formats() {
  std::set<UINT> formats;
  // One window at a time can have the clipboard open, so a busy one is tried up to 50 times, 10 ms
  // apart.
  for (int i = 0; i < 50 && !::OpenClipboard(nullptr); ++i) ::Sleep(10);
  // Zero asks for the first format, each result asks for the one after it, and a zero result ends
  // the list.
  for (UINT f = ::EnumClipboardFormats(0); f; f = ::EnumClipboardFormats(f)) formats.insert(f);
  ::CloseClipboard();
  return formats;
}

// Registering a name that is already known returns its existing identifier, so this finds formats
// placed by other code. The query needs no open clipboard.
bool clipboard_has(const wchar_t* registered_name) {
  return ::IsClipboardFormatAvailable(::RegisterClipboardFormatW(registered_name)) != 0;
}

// Plays the user's own key. It bypasses ScriptedDesktop::Keyboard, so it doesn't appear in
// batches().
void send_key(WORD vk, bool up) {
  INPUT in{};
  in.type = INPUT_KEYBOARD;
  in.ki.wVk = vk;
  in.ki.dwFlags = up ? KEYEVENTF_KEYUP : 0;
  ::SendInput(1, &in, sizeof in);
}

TEST(TextInserterWin32, ClipboardRoundTripWithAnotherProcess) {
  DesktopLock desktop;
  const std::string text = narrow(kWide);
  ASSERT_TRUE(output::set_clipboard_text(text));
  EXPECT_EQ(output::get_clipboard_text(), text);
  // The helper is an independent reader: a mistake made alike in our writing and reading would
  // cancel out in the check before.
  EXPECT_EQ(run_helper(L"expect-clipboard " + hex_units(kWide)), 0);

  // The other direction, with different text: Greek, a surrogate pair and right-to-left Hebrew.
  const std::wstring other = L"\u0391\u03b2\u03b3 \U0001F680 \u05e9\u05dc\u05d5\u05dd";
  ASSERT_EQ(run_helper(L"set-clipboard " + hex_units(other)), 0);
  EXPECT_EQ(output::get_clipboard_text(), narrow(other));
  ASSERT_EQ(run_helper(L"set-clipboard " + hex_units(L"")), 0);
  EXPECT_EQ(output::get_clipboard_text(), "");  // present, not absent
}

TEST(TextInserterWin32, TypesIntoAnEditControl) {
  DesktopLock desktop;
  EditWindow edit;
  ASSERT_TRUE(edit.focused());
  output::InsertionResult result;
  edit.while_pumping(
      [&] { result = output::insert_text("line one\r\n" + narrow(kWide), output::InsertionMode::type); });
  // Typing leaves the first field false, where a completed paste sets it.
  EXPECT_EQ(result, (output::InsertionResult{false, true}));
  // The line break must arrive exactly once, as the CR LF pair that the control stores.
  EXPECT_EQ(edit.text(), L"line one\r\n" + kWide);
}

TEST(TextInserterWin32, PastesIntoAnEditControlAndRestoresTheClipboard) {
  DesktopLock desktop;
  // The three bytes are the UTF-8 form of U+2713, which the helper is asked for as UTF-16 at the
  // end.
  ASSERT_TRUE(output::set_clipboard_text("earlier \xE2\x9C\x93"));
  EditWindow edit;
  ASSERT_TRUE(edit.focused());
  output::InsertionResult result;
  // The default arguments paste and then restore the earlier clipboard.
  edit.while_pumping([&] { result = output::insert_text(narrow(kWide)); });
  EXPECT_EQ(result, (output::InsertionResult{true, true}));
  EXPECT_EQ(edit.text(), kWide);
  EXPECT_EQ(output::get_clipboard_text(), "earlier \xE2\x9C\x93");
  EXPECT_EQ(run_helper(L"expect-clipboard " + hex_units(L"earlier \u2713")), 0);
}

TEST(TextInserterWin32, ClipboardHeldOpenByAnotherProcessMakesTheWriteGiveUp) {
  DesktopLock desktop;
  ASSERT_TRUE(output::set_clipboard_text("before"));
  HeldByHelper holder(L"hold-clipboard");
  // Without this check the write could run before the helper has the clipboard open, and succeed.
  ASSERT_TRUE(holder.ready());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(output::set_clipboard_text("blocked"));
  const auto waited = std::chrono::steady_clock::now() - start;
  // Fifteen tries have fourteen pauses between them, 14 x 20 ms = 280 ms, so the bound leaves some
  // room below that.
  EXPECT_GE(waited, std::chrono::milliseconds(250));  // 15 tries, 0.02 s apart
  EXPECT_LT(waited, std::chrono::seconds(3));
  EXPECT_EQ(output::insert_text("blocked", output::InsertionMode::paste, false),
            (output::InsertionResult{false, false}));
  // A clipboard that can't be opened reads as nullopt, unlike the empty string for empty text in
  // the round trip.
  EXPECT_EQ(output::get_clipboard_text(), std::nullopt);
  EXPECT_EQ(holder.finish(), 0);
  // Readable again once the helper has let go, and neither failed write has touched the content.
  EXPECT_EQ(output::get_clipboard_text(), "before");
}

TEST(TextInserterWin32, TheWholeEarlierClipboardComesBackByteForByte) {
  DesktopLock desktop;
  ASSERT_EQ(run_helper(L"set-formats"), 0);
  const std::set<UINT> before = clipboard_formats();
  EditWindow edit;
  ASSERT_TRUE(edit.focused());
  output::InsertionResult result;
  edit.while_pumping([&] { result = output::insert_text(narrow(kWide)); });
  EXPECT_EQ(result, (output::InsertionResult{true, true}));
  EXPECT_EQ(edit.text(), kWide);
  EXPECT_EQ(run_helper(L"expect-formats"), 0);
  // The helper checks the formats it placed; this comparison also catches extra ones left behind
  // by the insertion.
  EXPECT_EQ(clipboard_formats(), before);
}

TEST(TextInserterWin32, WhatAnotherProgramCopiesMeanwhileStays) {
  DesktopLock desktop;
  ASSERT_TRUE(output::set_clipboard_text("old"));
  EditWindow edit;
  ScriptedDesktop d;
  // Makes the copy happen once, though the action runs at every sleep.
  bool copied = false;
  d.sleeper.action = [&](double seconds) {
    // Either wait falls between our write and the restore, whichever comes first. The exact
    // comparison works because the inserter passes on these very constants.
    if (!copied && (seconds == output::READ_POLL || seconds == output::RESTORE_AFTER_READ)) {
      copied = true;
      EXPECT_EQ(run_helper(L"set-clipboard " + hex_units(L"theirs")), 0);
    }
  };
  output::InsertionResult result;
  edit.while_pumping([&] { result = output::insert_text(d.desktop, "mine"); });
  // Leaving the other program's text in place still counts as a complete insertion.
  EXPECT_EQ(result, (output::InsertionResult{true, true}));
  EXPECT_TRUE(copied);
  EXPECT_EQ(output::get_clipboard_text(), "theirs");
}

TEST(TextInserterWin32, ALateReaderGetsTheTextWhichWaitsOutsideTheHistory) {
  DesktopLock desktop;
  ASSERT_TRUE(output::set_clipboard_text("old"));
  // No window of ours has the focus: nothing reads at the chord.
  ScriptedDesktop d;
  // Adds up the seconds asked for in read polls, not the time that really passes.
  double waited = 0;
  int late_read = -1;
  bool marked = false;
  d.sleeper.action = [&](double seconds) {
    if (seconds != output::READ_POLL) return;
    waited += seconds;
    // The value -1 stands for not yet read, so the helper runs once, at the first poll that brings
    // the sum to 1.2 s.
    if (late_read == -1 && waited >= 1.2) {
      marked = clipboard_has(L"ExcludeClipboardContentFromMonitorProcessing") &&
               clipboard_has(L"CanIncludeInClipboardHistory") && clipboard_has(L"CanUploadToCloudClipboard");
      late_read = run_helper(L"expect-clipboard " + hex_units(L"dictated"));
    }
  };
  output::insert_text(d.desktop, "dictated");
  EXPECT_EQ(late_read, 0);
  EXPECT_TRUE(marked);
  EXPECT_EQ(output::get_clipboard_text(), "old");
  // The marks must go with the borrowed text, or the user's own would stay out of the history as
  // well.
  EXPECT_FALSE(clipboard_has(L"CanIncludeInClipboardHistory"));

  // Restoring off: the text is the user's to keep, and unmarked.
  bool unmarked = false;
  d.sleeper.action = [&](double seconds) {
    // Looked at during the pause of the paste itself, so a mark that was set and removed later
    // would be noticed.
    if (seconds == output::PASTE_PAUSE) unmarked = !clipboard_has(L"CanIncludeInClipboardHistory");
  };
  output::insert_text(d.desktop, "kept", output::InsertionMode::paste, false);
  EXPECT_TRUE(unmarked);
  EXPECT_EQ(output::get_clipboard_text(), "kept");
}

TEST(TextInserterWin32, TheChordWaitsUntilAltIsUp) {
  DesktopLock desktop;
  EditWindow edit(WS_POPUP);
  ASSERT_TRUE(edit.focused());
  ScriptedDesktop d;
  // The system holds Alt as down until the key-up that the action sends at the tenth poll.
  send_key(VK_MENU, false);
  EditWindow::pump(std::chrono::milliseconds(50));
  ASSERT_TRUE(d.keyboard.is_down(Key::alt));
  int polls = 0;
  d.sleeper.action = [&](double seconds) {
    // Other sleeps don't count, because the left side is tested first. The count may pass ten
    // before the release is seen, hence the lower bound below.
    if (seconds == output::MODIFIER_POLL && ++polls == 10) send_key(VK_MENU, true);
  };
  output::InsertionResult result;
  edit.while_pumping(
      [&] { result = output::insert_text(d.desktop, "after alt", output::InsertionMode::paste, false); });
  EXPECT_EQ(result, (output::InsertionResult{true, true}));
  EXPECT_GE(polls, 10);
  // Only the chord went out: no key-up of ours for the Alt the user held.
  EXPECT_EQ(d.keyboard.batches(), (std::vector<std::vector<KeyStroke>>{kCtrlV}));
  EXPECT_EQ(edit.text(), L"after alt");
}

// A top-level window of the console host's class that notes the paste chord it gets.
class ConsoleLikeWindow {
 public:
  ConsoleLikeWindow() {
    WNDCLASSEXW cls{};
    cls.cbSize = sizeof cls;
    cls.lpfnWndProc = &ConsoleLikeWindow::proc;
    cls.hInstance = ::GetModuleHandleW(nullptr);
    // The class name is what target() reports and the choice of chord depends on; no real console
    // is needed.
    cls.lpszClassName = L"ConsoleWindowClass";
    ::RegisterClassExW(&cls);
    window_ = ::CreateWindowExW(0, L"ConsoleWindowClass", L"console", WS_POPUP | WS_VISIBLE, 10, 10, 300, 100, nullptr,
                                nullptr, cls.hInstance, nullptr);
    ::SetForegroundWindow(window_);
    ::SetFocus(window_);
    EditWindow::pump(std::chrono::milliseconds(50));
  }
  ~ConsoleLikeWindow() { ::DestroyWindow(window_); }
  ConsoleLikeWindow(const ConsoleLikeWindow&) = delete;
  ConsoleLikeWindow& operator=(const ConsoleLikeWindow&) = delete;

  // Static because the window procedure has no object to write to. It is never set back to false,
  // so a second test using it would have to clear it.
  static inline std::atomic<bool> shift_insert{false};

 private:
  static LRESULT CALLBACK proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    // GetKeyState gives the state as of the message being handled, and a negative value means
    // down. Shift must therefore have come before Insert in the queue.
    if (message == WM_KEYDOWN && wparam == VK_INSERT && ::GetKeyState(VK_SHIFT) < 0) shift_insert = true;
    return ::DefWindowProcW(hwnd, message, wparam, lparam);
  }
  HWND window_ = nullptr;
};

TEST(TextInserterWin32, AConsoleWindowGetsShiftInsert) {
  DesktopLock desktop;
  ConsoleLikeWindow console;
  ScriptedDesktop d;
  // Checked first, since without this window in the foreground the chord would go elsewhere.
  ASSERT_EQ(d.keyboard.target().window_class, "ConsoleWindowClass");
  EXPECT_FALSE(d.keyboard.target().elevated);
  std::atomic<bool> done{false};
  bool pasted = false;
  std::thread worker([&] {
    pasted = output::paste_clipboard(d.desktop);
    done = true;
  });
  while (!done) EditWindow::pump(std::chrono::milliseconds(5));
  worker.join();
  EditWindow::pump(std::chrono::milliseconds(100));
  EXPECT_TRUE(pasted);
  // The last batch is the chord, in the same nested order as kCtrlV.
  EXPECT_EQ(d.keyboard.batches().back(),
            (std::vector<KeyStroke>{
                {Key::shift, 0, false}, {Key::insert, 0, false}, {Key::insert, 0, true}, {Key::shift, 0, true}}));
  EXPECT_TRUE(ConsoleLikeWindow::shift_insert);
}

}  // namespace
