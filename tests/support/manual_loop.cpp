/*
 * Drives an event loop on manual time, either owned through own_ or borrowed, in which case the
 * caller's loop must outlive this object.
 */
#include "support/manual_loop.h"

#include <thread>

namespace nalfor::test_support {

ManualLoop::ManualLoop(std::string title)
    : own_(std::make_unique<platform::EventLoopStandin>(std::move(title), platform::EventLoopStandin::Time::manual)),
      loop_(own_.get()) {}

ManualLoop::ManualLoop(platform::EventLoopStandin& loop) : loop_(&loop) {}

void ManualLoop::pass(std::chrono::milliseconds span) {
  // Whole turns only: a span of 100 ms takes four turns and moves the clock 120 ms.
  for (auto t = std::chrono::milliseconds(0); t < span; t += TURN) turn();
}

bool ManualLoop::pump_until(const std::function<bool()>& done, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    // Manual time moves 30 ms per round, however little real time passes.
    turn();
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

}  // namespace nalfor::test_support
