// The Windows root window itself.
#include <windows.h>

#include <gtest/gtest.h>

#include "platform/event_loop.h"

TEST(Win32EventLoop, RootIsAHiddenWindowTitledNalforUntilDestroyed) {
  auto loop = nalfor::platform::make_system_event_loop("Nalfor");
  // Kept in a local, because native_root() is null after the destruction and the old handle is
  // still needed for the check.
  HWND hwnd = static_cast<HWND>(loop->native_root());
  ASSERT_TRUE(IsWindow(hwnd));
  wchar_t title[32] = {};
  GetWindowTextW(hwnd, title, 32);
  EXPECT_STREQ(title, L"Nalfor");
  EXPECT_FALSE(IsWindowVisible(hwnd));
  // Messages go to the thread that made the window, so run() must be called on that same thread.
  EXPECT_EQ(GetWindowThreadProcessId(hwnd, nullptr), GetCurrentThreadId());
  loop->after(std::chrono::milliseconds(0), [&] { loop->destroy(); });
  loop->run();
  EXPECT_FALSE(IsWindow(hwnd));
  EXPECT_EQ(loop->native_root(), nullptr);
}
