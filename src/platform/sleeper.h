#pragma once
// Pauses of the calling thread, behind an interface so that logic with fixed
// waits can be tested against a fake clock.
#include <memory>

namespace nalfor::platform {

class Sleeper {
 public:
  virtual ~Sleeper() = default;
  // Blocks the calling thread for the given number of seconds (<= 0: returns at once).
  virtual void sleep(double seconds) = 0;
};

// The real one: std::this_thread::sleep_for on a steady clock.
std::unique_ptr<Sleeper> make_system_sleeper();

}  // namespace nalfor::platform
