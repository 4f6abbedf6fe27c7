#pragma once
// A keyboard shortcut as the program names it, and what it does when pressed
// and released.
#include <compare>
#include <functional>

namespace nalfor::platform {

// The modifier keys of a chord; combine them with |.
enum class Modifiers : unsigned { none = 0, alt = 1, ctrl = 2, shift = 4, win = 8 };

constexpr Modifiers operator|(Modifiers a, Modifiers b) {
  return static_cast<Modifiers>(static_cast<unsigned>(a) | static_cast<unsigned>(b));
}
constexpr Modifiers operator&(Modifiers a, Modifiers b) {
  return static_cast<Modifiers>(static_cast<unsigned>(a) & static_cast<unsigned>(b));
}
constexpr Modifiers& operator|=(Modifiers& a, Modifiers b) { return a = a | b; }
constexpr bool has(Modifiers set, Modifiers one) { return (set & one) != Modifiers::none; }

// A key by its number in the virtual-key numbering that the shortcut notation's
// name table uses (0x20 Space, 0x70 to 0x87 F1 to F24, letters by their capital).
using KeyCode = unsigned;

struct Chord {
  Modifiers modifiers = Modifiers::none;
  KeyCode key = 0;
  friend bool operator==(const Chord&, const Chord&) = default;
  friend auto operator<=>(const Chord&, const Chord&) = default;
};

// What a live chord does. press: once per press, never for auto-repeat.
// release: once when the pressed chord's key goes up, at the latest when the
// chord stops being watched. Either may be empty.
struct HotkeyActions {
  std::function<void()> press;
  std::function<void()> release;
};

}  // namespace nalfor::platform
