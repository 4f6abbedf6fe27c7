#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <thread>

#include "platform/event_loop.h"
#include "platform/standin/event_loop_standin.h"

using namespace std::chrono_literals;
using nalfor::platform::EventLoop;
using nalfor::platform::EventLoopStandin;

TEST(EventLoopStandin, TimersFireAtTheirDueTimeInOrder) {
  EventLoopStandin loop("Nalfor", EventLoopStandin::Time::manual);
  std::vector<std::string> fired;
  loop.after(20ms, [&] { fired.push_back("b@" + std::to_string(loop.now() / 1ms)); });
  loop.after(10ms, [&] {
    fired.push_back("a@" + std::to_string(loop.now() / 1ms));
    loop.after(0ms, [&] { fired.push_back("a0@" + std::to_string(loop.now() / 1ms)); });
    // Counts from the time of the running callback: 10 + 15 = 25 ms.
    loop.after(15ms, [&] { fired.push_back("c@" + std::to_string(loop.now() / 1ms)); });
  });
  loop.after(20ms, [&] { fired.push_back("b2"); });  // same due time: order of setting
  auto dropped = loop.after(5ms, [&] { fired.push_back("cancelled"); });
  loop.cancel(dropped);
  // Cancelling twice, or with an unknown identifier, must do nothing.
  loop.cancel(dropped);
  loop.cancel(12345);

  loop.advance(9ms);
  EXPECT_TRUE(fired.empty());
  // 9 + 16 = 25 ms, so a timer due exactly at the end of the step still fires.
  loop.advance(16ms);
  EXPECT_EQ(fired, (std::vector<std::string>{"a@10", "a0@10", "b@20", "b2", "c@25"}));
  EXPECT_EQ(loop.now(), 25ms);
  EXPECT_EQ(loop.pending(), 0u);
}

TEST(EventLoopStandin, RunJumpsTheManualClockAndEndsWhenDestroyed) {
  EventLoopStandin loop("Nalfor", EventLoopStandin::Time::manual);
  int ticks = 0;
  std::function<void()> tick = [&] {
    if (++ticks == 100) {
      // Both are due at once and run in order of setting, so the second is already dropped when
      // its turn would come. So is the next tick set below.
      loop.after(0ms, [&] { loop.destroy(); });
      loop.after(0ms, [&] { ADD_FAILURE() << "fired after destroy"; });
    }
    loop.after(30ms, tick);
  };
  loop.after(30ms, tick);
  loop.run();
  EXPECT_EQ(ticks, 100);
  // 100 ticks x 30 ms, reached without really waiting.
  EXPECT_EQ(loop.now(), 3000ms);
  EXPECT_TRUE(loop.destroyed());
  EXPECT_EQ(loop.pending(), 0u);
  bool late = false;
  // A destroyed loop never runs a timer set afterwards.
  loop.after(0ms, [&] { late = true; });
  loop.run_due();
  EXPECT_FALSE(late);
}

// The same contract for the system's loop (real time): the Win32 window and its
// message loop on Windows, the stand-in elsewhere.
class SystemEventLoop : public ::testing::Test {
 protected:
  std::unique_ptr<EventLoop> loop = nalfor::platform::make_system_event_loop("Nalfor");
};

TEST_F(SystemEventLoop, OneShotTimersCancelAndDestroyOnTheNextTurn) {
  std::vector<int> fired;
  loop->after(15ms, [&] { fired.push_back(3); });
  loop->after(1ms, [&] {
    fired.push_back(1);
    loop->after(0ms, [&] { fired.push_back(2); });
  });
  auto cancelled = loop->after(5ms, [&] { fired.push_back(99); });
  loop->cancel(cancelled);
  loop->after(40ms, [&] {
    loop->after(0ms, [&] { loop->destroy(); });
    EXPECT_FALSE(loop->destroyed());
  });
  loop->after(10s, [&] { fired.push_back(100); });  // pending at destruction: never fires
  loop->run();
  EXPECT_TRUE(loop->destroyed());
  // Real time: a timer that is already overdue may come before a fresh 0 ms one.
  ASSERT_EQ(fired.size(), 3u);
  EXPECT_EQ(fired[0], 1);
  std::sort(fired.begin(), fired.end());
  EXPECT_EQ(fired, (std::vector<int>{1, 2, 3}));
}

TEST_F(SystemEventLoop, InterruptFromAnotherThreadLeavesTheWindow) {
  std::thread other([&] {
    std::this_thread::sleep_for(20ms);
    loop->interrupt();
  });
  // Ends the test with a failure if the interrupt is lost.
  loop->after(10s, [] { ADD_FAILURE() << "should have been interrupted"; });
  loop->run();
  // The thread uses the loop and must end before the fixture frees it.
  other.join();
  EXPECT_FALSE(loop->destroyed());
}

TEST_F(SystemEventLoop, FailureInATimerLeavesRunAndReachesTheCaller) {
  loop->after(1ms, [] { throw std::runtime_error("timer failed"); });
  try {
    loop->run();
    ADD_FAILURE() << "no failure";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "timer failed");
  }
}
