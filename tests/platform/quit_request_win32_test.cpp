// The named quit request that an installer sets, and the running program's watch.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>

#include "platform/quit_request.h"

namespace {

using nalfor::platform::watch_quit_request;

// Each test its own name, so that a request left over can't leak into another.
std::string unique_name(const char* test) {
  return std::string("Local\\NalforQuitRequestTest-") + test + "-" + std::to_string(GetCurrentProcessId());
}

// What an installer does: create (or open) the event and set it.
HANDLE set_request(const std::string& name) {
  std::wstring wide(name.begin(), name.end());
  HANDLE event = CreateEventW(nullptr, FALSE, FALSE, wide.c_str());
  EXPECT_NE(event, nullptr);
  SetEvent(event);
  return event;
}

constexpr auto kPatience = std::chrono::seconds(20);  // only a hang comes near it

TEST(QuitRequestWin32, ARequestCallsTheHandlerOnceOnItsOwnThread) {
  std::string name = unique_name("once");
  std::atomic<int> calls{0};
  std::promise<DWORD> thread;
  auto watch = watch_quit_request(name, [&] {
    if (calls.fetch_add(1) == 0) thread.set_value(GetCurrentThreadId());
  });
  HANDLE event = set_request(name);
  std::future<DWORD> called = thread.get_future();
  ASSERT_EQ(called.wait_for(kPatience), std::future_status::ready);
  EXPECT_NE(called.get(), GetCurrentThreadId());
  SetEvent(event);  // a second request (an installer that retries) is not a second call
  watch.reset();
  EXPECT_EQ(calls.load(), 1);
  CloseHandle(event);
}

TEST(QuitRequestWin32, ARequestSetBeforeTheWatchStartsIsTaken) {
  std::string name = unique_name("early");
  HANDLE event = set_request(name);  // the program is still starting
  std::promise<void> called;
  auto watch = watch_quit_request(name, [&] { called.set_value(); });
  EXPECT_EQ(called.get_future().wait_for(kPatience), std::future_status::ready);
  CloseHandle(event);
}

TEST(QuitRequestWin32, WithoutARequestTheWatchEndsQuietly) {
  std::atomic<int> calls{0};
  auto watch = watch_quit_request(unique_name("none"), [&] { calls.fetch_add(1); });
  watch.reset();
  EXPECT_EQ(calls.load(), 0);
}

}  // namespace
