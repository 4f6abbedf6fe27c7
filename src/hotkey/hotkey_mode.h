#pragma once
// How the shortcut drives a dictation: the "hotkey_mode" setting.
#include <optional>
#include <string_view>

namespace nalfor::hotkey {

enum class HotkeyMode {
  toggle,  // a press starts, the next press stops
  hold,    // records while the shortcut is held, stops on its release
  hybrid,  // a short tap toggles, a longer press records until its release
};

// What the live shortcut reports: the chord went down (auto-repeat included)
// or came back up.
enum class HotkeyEvent { press, release };
std::string_view hotkey_event_name(HotkeyEvent event);

// A press held at least this long is a hold in hybrid mode; a shorter one is a tap.
inline constexpr double HYBRID_HOLD_S = 0.4;

// The setting's text ("toggle", "hold", "hybrid"; letter case and surrounding
// white space aside); a missing or unknown value is toggle.
HotkeyMode hotkey_mode_from_setting(std::optional<std::string_view> value);
// The setting's text for a mode.
std::string_view hotkey_mode_name(HotkeyMode mode);

}  // namespace nalfor::hotkey
