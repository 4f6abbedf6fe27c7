#include "core/notifications.h"

#include <string>

#include "base/log.h"

namespace nalfor::core {
namespace {
std::weak_ptr<BalloonTarget> balloon_target;  // touched only on the GUI thread
}  // namespace

void set_tray_icon(const std::shared_ptr<BalloonTarget>& icon) { balloon_target = icon; }

void show_toast(std::string_view title, std::string_view message, platform::Urgency /*urgency*/,
                std::string_view app_name) {
  if (std::shared_ptr<BalloonTarget> icon = balloon_target.lock()) {
    try {
      icon->show_balloon(title, message);
      return;
    } catch (...) {
      // falls back to the log below
    }
  }
  std::string text;
  text.append(app_name).append(": ").append(title).append(" - ").append(message);
  base::log_line(text);
}

}  // namespace nalfor::core
