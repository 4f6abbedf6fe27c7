#pragma once
// A sleeper that does not sleep: it records each pause (and can run a test's
// action in it, as if time passed and something happened meanwhile).
#include <functional>
#include <mutex>
#include <vector>

#include "platform/sleeper.h"

namespace nalfor::platform {

class SleeperStandin final : public Sleeper {
 public:
  void sleep(double seconds) override;

  std::vector<double> pauses() const;
  double total() const;
  // Runs inside each sleep, with its length, before it returns.
  void on_sleep(std::function<void(double seconds)> action);

 private:
  mutable std::mutex mutex_;
  std::vector<double> pauses_;
  std::function<void(double)> action_;
};

}  // namespace nalfor::platform
