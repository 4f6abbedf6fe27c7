/*
 * Converts between hotkey modes and their setting text and names the shortcut's events; toggle is
 * the fallback in both directions, so an unknown setting is not an error.
 */
#include "hotkey/hotkey_mode.h"

#include <string>

#include "base/utf8.h"

namespace nalfor::hotkey {

HotkeyMode hotkey_mode_from_setting(std::optional<std::string_view> value) {
  if (!value) return HotkeyMode::toggle;
  const std::string name = base::ascii_lower(base::trim(*value));
  if (name == "hold") return HotkeyMode::hold;
  if (name == "hybrid") return HotkeyMode::hybrid;
  return HotkeyMode::toggle;
}

std::string_view hotkey_mode_name(HotkeyMode mode) {
  switch (mode) {
    case HotkeyMode::hold:
      return "hold";
    case HotkeyMode::hybrid:
      return "hybrid";
    case HotkeyMode::toggle:
      // Leaves the switch without a default label, so compilers can warn about a mode that has no
      // case.
      break;
  }
  return "toggle";
}

std::string_view hotkey_event_name(HotkeyEvent event) { return event == HotkeyEvent::release ? "release" : "press"; }

}  // namespace nalfor::hotkey
