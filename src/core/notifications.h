#pragma once
// Where notifications go: a balloon of the registered tray icon, or, without one
// (or when the balloon fails), a line in the log. GUI thread only.
#include <memory>
#include <string_view>

#include "platform/urgency.h"

namespace nalfor::core {

// Something that can show a balloon notification: the tray icon.
class BalloonTarget {
 public:
  virtual ~BalloonTarget() = default;
  // Throws when the balloon can't be shown.
  virtual void show_balloon(std::string_view title, std::string_view message) = 0;
};

// Registers the icon for balloons (nullptr: none). Only a weak reference is
// kept: an icon that has been released counts as none.
void set_tray_icon(const std::shared_ptr<BalloonTarget>& icon);

// The urgency is accepted and not used for display; all notifications look alike.
void show_toast(std::string_view title, std::string_view message, platform::Urgency urgency = platform::Urgency::normal,
                std::string_view app_name = "Nalfor");

}  // namespace nalfor::core
