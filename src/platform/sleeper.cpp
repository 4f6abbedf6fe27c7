/*
 * Implements Sleeper by blocking the calling thread with the standard library's sleep, skipping
 * zero, negative and NaN durations.
 */
#include "platform/sleeper.h"

#include <chrono>
#include <thread>

namespace nalfor::platform {
namespace {

class ThreadSleeper final : public Sleeper {
 public:
  void sleep(double seconds) override {
    if (seconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  }
};

}  // namespace

std::unique_ptr<Sleeper> make_system_sleeper() { return std::make_unique<ThreadSleeper>(); }

}  // namespace nalfor::platform
