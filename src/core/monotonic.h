#pragma once
// The monotonic clock, in fractional seconds. Components take a MonotonicClock so
// that tests can move time by hand.
#include <chrono>
#include <functional>

namespace nalfor::core {

using MonotonicClock = std::function<double()>;

inline double monotonic_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace nalfor::core
