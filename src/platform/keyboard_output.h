#pragma once
// Synthetic keyboard input as the program uses it: batches of key strokes, the
// keys' physical state, and what can be known of the window that will receive
// the strokes.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace nalfor::platform {

// The keys the program presses or watches.
enum class Key : std::uint8_t { none, enter, control, shift, alt, win, insert, v };

// One key going down or up; with Key::none, a UTF-16 code unit typed as such.
struct KeyStroke {
  Key key = Key::none;
  char16_t unit = 0;
  bool up = false;
  bool operator==(const KeyStroke&) const = default;
};

// The foreground window, which gets the strokes.
struct InputTarget {
  std::string window_class;
  // Runs at a higher integrity level than this program (as administrator): the
  // system drops synthetic input to it without reporting an error.
  bool elevated = false;
};

class KeyboardOutput {
 public:
  virtual ~KeyboardOutput() = default;
  // Sends the strokes in one batch; gives how many the system accepted.
  virtual std::size_t send(std::span<const KeyStroke> strokes) = 0;
  // True while the key is down (for Key::win, either Windows key).
  virtual bool is_down(Key key) = 0;
  virtual InputTarget target() = 0;
};

std::unique_ptr<KeyboardOutput> make_system_keyboard_output();

}  // namespace nalfor::platform
