/*
 * Drops a toast repeated within its key's cooldown, and logs and shows the others; a Notice is
 * unpacked and takes the same path.
 */
#include "core/notifier.h"

#include "base/log.h"
#include "core/notifications.h"

namespace nalfor::core {

void Notifier::toast(std::string_view title, std::string_view message, platform::Urgency urgency,
                     std::optional<std::string_view> dedupe_key, double cooldown_s) {
  std::string key;
  // An empty key counts as none, or unrelated toasts passing one would suppress each other.
  if (dedupe_key && !dedupe_key->empty()) {
    key = *dedupe_key;
  } else {
    key.append(title).append("|").append(message).append("|").append(platform::urgency_name(urgency));
  }
  double now = clock_();
  // With a cooldown of 2.0, a toast sent at 10.0 blocks its key at 11.5 but not at 12.0.
  auto last = last_sent_.find(key);
  // A suppressed call leaves the stored time alone, so it doesn't extend the quiet period.
  if (last != last_sent_.end() && now - last->second < cooldown_s) return;
  last_sent_[key] = now;
  base::log_line("Nalfor toast: " + std::string(title) + " - " + std::string(message));
  show_toast(title, message, urgency);
}

void Notifier::toast(const shell::Notice& notice) {
  toast(notice.title, notice.message, notice.urgency,
        notice.dedupe_key ? std::optional<std::string_view>(*notice.dedupe_key) : std::nullopt, notice.cooldown_s);
}

}  // namespace nalfor::core
