// The real RegisterHotKey, message loop and low-level keyboard hook, with a
// second process that holds combinations and sends key chords.
#include "hotkey/hotkey_manager.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "input_test_support_win32.h"

namespace {

using nalfor::hotkey::HotkeyManager;
using nalfor::test::DesktopLock;
using nalfor::test::HeldByHelper;
using nalfor::test::run_helper;

// The thread's name as debuggers show it, where the system keeps one.
std::wstring thread_description() {
  using GetDescription = HRESULT(WINAPI*)(HANDLE, PWSTR*);
  HMODULE kernel = ::GetModuleHandleW(L"kernel32.dll");
  auto get =
      kernel
          ? reinterpret_cast<GetDescription>(reinterpret_cast<void*>(::GetProcAddress(kernel, "GetThreadDescription")))
          : nullptr;
  PWSTR text = nullptr;
  if (!get || FAILED(get(::GetCurrentThread(), &text)) || !text) return L"(unknown)";
  std::wstring name(text);
  ::LocalFree(text);
  return name;
}

// Counts presses, keeps every event in order, and lets the test wait.
class Presses {
 public:
  HotkeyManager::Callback callback() {
    return [this](nalfor::hotkey::HotkeyEvent event) {
      std::lock_guard lock(mutex_);
      if (event == nalfor::hotkey::HotkeyEvent::press) ++count_;
      if (events_.empty()) thread_name_ = thread_description();
      events_.emplace_back(nalfor::hotkey::hotkey_event_name(event));
      changed_.notify_all();
    };
  }
  bool wait_for(int n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return count_ >= n; });
  }
  // Waits for the n-th event of any kind.
  bool wait_for_events(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return events_.size() >= n; });
  }
  int count() {
    std::lock_guard lock(mutex_);
    return count_;
  }
  std::vector<std::string> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::wstring thread_name() {
    std::lock_guard lock(mutex_);
    return thread_name_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int count_ = 0;
  std::vector<std::string> events_;
  std::wstring thread_name_;
};

using Events = std::vector<std::string>;

// Key codes: Ctrl 0x11, Shift 0x10, Alt 0x12, Space 0x20, F13.. 0x7C...
TEST(HotkeyWin32, RegistersReceivesAChordAndStopEndsTheThread) {
  DesktopLock desktop;
  Presses presses;
  HotkeyManager manager(presses.callback(), "<ctrl>+<shift>+<f21>");
  ASSERT_TRUE(manager.start()) << manager.last_error().value_or("");
  EXPECT_EQ(manager.backend(), "win32");
  EXPECT_EQ(manager.active_hotkey(), "<ctrl>+<shift>+<f21>");

  // Another program cannot take it while it is ours.
  HeldByHelper rival(L"hold-hotkey", L"6:0x84");
  EXPECT_FALSE(rival.ready());
  EXPECT_EQ(rival.finish(), 3);

  ASSERT_EQ(run_helper(L"send-chord 0x11 0x10 0x84"), 0);
  EXPECT_TRUE(presses.wait_for(1));
  const std::wstring name = presses.thread_name();
  if (name != L"(unknown)") {
    EXPECT_EQ(name, L"nalfor-hotkey");
  }

  const auto before = std::chrono::steady_clock::now();
  manager.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(1));
  EXPECT_EQ(manager.backend(), std::nullopt);
  // The thread unregistered as it ended: now another program gets it.
  HeldByHelper after(L"hold-hotkey", L"6:0x84");
  EXPECT_TRUE(after.ready());
  EXPECT_EQ(after.finish(), 0);
  EXPECT_EQ(presses.count(), 1);
}

// A held chord presses once, however many key-downs the keyboard repeats,
// and its key going up is the release.
TEST(HotkeyWin32, HeldChordPressesOnceAndReportsItsRelease) {
  DesktopLock desktop;
  Presses presses;
  HotkeyManager manager(presses.callback(), "<alt>+<f18>");
  ASSERT_TRUE(manager.start()) << manager.last_error().value_or("");
  ASSERT_EQ(run_helper(L"send-keys +0x12 +0x81"), 0);
  ASSERT_TRUE(presses.wait_for(1));
  ASSERT_EQ(run_helper(L"send-keys +0x81 +0x81 +0x81"), 0);  // auto-repeat
  ASSERT_EQ(run_helper(L"send-keys -0x81 -0x12"), 0);
  ASSERT_TRUE(presses.wait_for_events(2));
  // Repeats would have come before the release: the thread handles its queue in order.
  EXPECT_EQ(presses.events(), (Events{"press", "release"}));

  ASSERT_EQ(run_helper(L"send-chord 0x12 0x81"), 0);
  ASSERT_TRUE(presses.wait_for_events(4));
  EXPECT_EQ(presses.events(), (Events{"press", "release", "press", "release"}));

  // Stopped while held: the release comes all the same.
  ASSERT_EQ(run_helper(L"send-keys +0x12 +0x81"), 0);
  ASSERT_TRUE(presses.wait_for(3));
  manager.stop();
  EXPECT_EQ(presses.events(), (Events{"press", "release", "press", "release", "press", "release"}));
  ASSERT_EQ(run_helper(L"send-keys -0x81 -0x12"), 0);
}

// A new shortcut is live at once and the old one goes back to the system; a
// shortcut another program holds leaves the old one live.
TEST(HotkeyWin32, ChangingTheShortcutMovesTheRegistration) {
  DesktopLock desktop;
  HeldByHelper holder(L"hold-hotkey", L"1:0x7F");  // Alt+F16
  ASSERT_TRUE(holder.ready());
  Presses presses;
  HotkeyManager manager(presses.callback(), "<alt>+<f17>");
  ASSERT_TRUE(manager.start()) << manager.last_error().value_or("");
  EXPECT_EQ(manager.change_hotkey("<alt>+<f16>"), "Alt + F16 is taken by another app. Choose another shortcut.");
  EXPECT_EQ(manager.active_hotkey(), "<alt>+<f17>");
  ASSERT_EQ(run_helper(L"send-chord 0x12 0x80"), 0);
  ASSERT_TRUE(presses.wait_for(1));

  EXPECT_EQ(manager.change_hotkey("<alt>+<shift>+<f17>"), std::nullopt);
  HeldByHelper old_one(L"hold-hotkey", L"1:0x80");
  EXPECT_TRUE(old_one.ready());
  EXPECT_EQ(old_one.finish(), 0);
  ASSERT_EQ(run_helper(L"send-chord 0x12 0x10 0x80"), 0);
  ASSERT_TRUE(presses.wait_for(2));
  manager.stop();
  EXPECT_EQ(holder.finish(), 0);
}

TEST(HotkeyWin32, CombinationHeldByAnotherProcessFallsBack) {
  DesktopLock desktop;
  HeldByHelper holder(L"hold-hotkey", L"1:0x83");  // Alt+F20
  ASSERT_TRUE(holder.ready());
  Presses presses;
  HotkeyManager manager(presses.callback(), "<alt>+<f20>");
  ASSERT_TRUE(manager.start()) << manager.last_error().value_or("");
  EXPECT_EQ(manager.backend(), "win32");
  EXPECT_EQ(manager.active_hotkey(), "<ctrl>+<alt>+<space>");
  EXPECT_EQ(manager.last_error(), std::nullopt);
  EXPECT_EQ(manager.last_error_code(), 1409u);

  // The fallback is ours now: another program is refused it, and its chord reaches us.
  HeldByHelper rival(L"hold-hotkey", L"3:0x20");
  EXPECT_FALSE(rival.ready());
  EXPECT_EQ(rival.finish(), 3);
  ASSERT_EQ(run_helper(L"send-chord 0x11 0x12 0x20"), 0);
  EXPECT_TRUE(presses.wait_for(1));

  // Stopping gives it back (this registration ran on a second thread of the process).
  manager.stop();
  HeldByHelper after(L"hold-hotkey", L"3:0x20");
  EXPECT_TRUE(after.ready());
  EXPECT_EQ(after.finish(), 0);
  EXPECT_EQ(holder.finish(), 0);
}

TEST(HotkeyWin32, ListenerSeesTheChordWhenEverythingIsTaken) {
  DesktopLock desktop;
  // The configured combination and both fallbacks belong to another program.
  HeldByHelper holder(L"hold-hotkey", L"5:0x82 3:0x20 6:0x20");  // Alt+Shift+F19, Ctrl+Alt+Space, Ctrl+Shift+Space
  ASSERT_TRUE(holder.ready());
  Presses presses;
  HotkeyManager manager(presses.callback(), "<alt>+<shift>+<f19>");
  ASSERT_TRUE(manager.start()) << manager.last_error().value_or("");
  EXPECT_EQ(manager.backend(), "keyhook");
  EXPECT_EQ(manager.active_hotkey(), "<alt>+<shift>+<f19>");

  ASSERT_EQ(run_helper(L"send-chord 0x12 0x10 0x81"), 0);  // another key: no press
  ASSERT_EQ(run_helper(L"send-chord 0x12 0x10 0x82"), 0);
  EXPECT_TRUE(presses.wait_for(1));
  ASSERT_EQ(run_helper(L"send-chord 0x12 0x82"), 0);  // Shift missing: no press
  ASSERT_EQ(run_helper(L"send-chord 0x12 0x10 0x82"), 0);
  EXPECT_TRUE(presses.wait_for(2));
  EXPECT_EQ(presses.count(), 2);
  // Each chord's key-up came as its release.
  ASSERT_TRUE(presses.wait_for_events(4));
  EXPECT_EQ(presses.events(), (Events{"press", "release", "press", "release"}));
  manager.stop();
  EXPECT_EQ(manager.backend(), std::nullopt);
  EXPECT_EQ(holder.finish(), 0);
}

TEST(HotkeyWin32, SingleCharactersUseTheThreadsLayout) {
  // The Wine prefix has the US layout.
  using nalfor::platform::Chord;
  using nalfor::platform::Modifiers;
  EXPECT_EQ(nalfor::hotkey::parse_hotkey("<alt>+d"), (Chord{Modifiers::alt, 68}));
  EXPECT_EQ(nalfor::hotkey::parse_hotkey("<ctrl>+!"), (Chord{Modifiers::ctrl, 49}));
}

}  // namespace
