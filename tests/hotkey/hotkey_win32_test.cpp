// The real RegisterHotKey, message loop and low-level keyboard hook, with a
// second process that holds combinations and sends key chords.
#include "hotkey/hotkey_manager.h"  // before windows.h, whose macros share its names

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "input_test_support_win32.h"

namespace {

using nalfor::HotkeyManager;
using nalfor::test::DesktopLock;
using nalfor::test::HeldByHelper;
using nalfor::test::run_helper;

// Counts "toggle" events and lets the test wait for them.
class Presses {
 public:
  HotkeyManager::Callback callback() {
    return [this](const std::string& event) {
      std::lock_guard lock(mutex_);
      if (event == "toggle") ++count_;
      changed_.notify_all();
    };
  }
  bool wait_for(int n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return count_ >= n; });
  }
  int count() {
    std::lock_guard lock(mutex_);
    return count_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int count_ = 0;
};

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

  ASSERT_EQ(run_helper(L"send-chord 0x11 0x12 0x20"), 0);
  EXPECT_TRUE(presses.wait_for(1));
  manager.stop();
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
  manager.stop();
  EXPECT_EQ(manager.backend(), std::nullopt);
  EXPECT_EQ(holder.finish(), 0);
}

TEST(HotkeyWin32, SingleCharactersUseTheThreadsLayout) {
  // The Wine prefix has the US layout.
  EXPECT_EQ(nalfor::hotkey_manager::parse_hotkey("<alt>+d"), std::make_pair(1u, 68u));
  EXPECT_EQ(nalfor::hotkey_manager::parse_hotkey("<ctrl>+!"), std::make_pair(2u, 49u));
}

}  // namespace
