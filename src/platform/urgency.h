#pragma once
// How urgent a notification is. Every notification looks alike on screen; the
// urgency travels with it into the log and the dedupe key.
#include <string_view>

namespace nalfor::platform {

enum class Urgency { low, normal, critical };

constexpr std::string_view urgency_name(Urgency urgency) {
  switch (urgency) {
    case Urgency::low:
      return "low";
    case Urgency::critical:
      return "critical";
    case Urgency::normal:
      break;
  }
  return "normal";
}

}  // namespace nalfor::platform
