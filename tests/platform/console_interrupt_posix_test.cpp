/*
 * Raises a real SIGINT and checks that the handler runs on another thread, and that the default
 * action is back once the guard has gone.
 */
#include "platform/console_interrupt.h"

#include <gtest/gtest.h>

#include <csignal>
#include <future>
#include <thread>

TEST(ConsoleInterrupt, SigintCallsTheHandlerOnAnotherThreadInsteadOfEnding) {
  std::promise<std::thread::id> called;
  auto future = called.get_future();
  {
    auto guard = nalfor::platform::make_system_console_interrupt([&] { called.set_value(std::this_thread::get_id()); });
    std::raise(SIGINT);
    // The limit turns a handler that never runs into a failure.
    ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_NE(future.get(), std::this_thread::get_id());
  }
  struct sigaction now {};
  ::sigaction(SIGINT, nullptr, &now);
  EXPECT_EQ(now.sa_handler, SIG_DFL);  // restored
}
