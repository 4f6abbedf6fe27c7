/*
 * Logs each requested pause and returns at once, unless an action is set, which then runs on the
 * calling thread.
 */
#include "platform/standin/sleeper_standin.h"

#include <numeric>

namespace nalfor::platform {

void SleeperStandin::sleep(double seconds) {
  std::function<void(double)> action;
  {
    std::lock_guard lock(mutex_);
    pauses_.push_back(seconds);
    // Copied out so that it runs after the lock is released; the action may then call sleep,
    // pauses or on_sleep without deadlocking.
    action = action_;
  }
  if (action) action(seconds);
}

std::vector<double> SleeperStandin::pauses() const {
  std::lock_guard lock(mutex_);
  return pauses_;
}

double SleeperStandin::total() const {
  std::lock_guard lock(mutex_);
  return std::accumulate(pauses_.begin(), pauses_.end(), 0.0);
}

void SleeperStandin::on_sleep(std::function<void(double)> action) {
  std::lock_guard lock(mutex_);
  action_ = std::move(action);
}

}  // namespace nalfor::platform
