#pragma once
// The notifier: toasts with their dedupe and cooldown. GUI thread only.
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/monotonic.h"
#include "platform/urgency.h"
#include "shell/tray_actions.h"

namespace nalfor::core {

class Notifier {
 public:
  explicit Notifier(MonotonicClock clock) : clock_(std::move(clock)) {}

  // A notification, unless the same key was notified less than cooldown_s ago.
  // The key is dedupe_key, or title|message|urgency without one.
  void toast(std::string_view title, std::string_view message, platform::Urgency urgency = platform::Urgency::normal,
             std::optional<std::string_view> dedupe_key = std::nullopt, double cooldown_s = 2.0);
  void toast(const shell::Notice& notice);

 private:
  MonotonicClock clock_;
  std::unordered_map<std::string, double> last_sent_;
};

}  // namespace nalfor::core
