#pragma once
// The fallback global-shortcut listener: watches every key of the desktop for
// one chord and never suppresses it. Windows: a low-level keyboard hook
// (WH_KEYBOARD_LL) on a thread of its own with its own message loop.
#include <memory>

#include "platform/hotkey_chord.h"

namespace nalfor::platform {

class KeyboardHook {
 public:
  // Stops the listener if it still runs.
  virtual ~KeyboardHook() = default;
  // Installs the hook on a thread of its own; the actions run on that thread
  // (see HotkeyActions: a held key presses once, and its key-up releases).
  // Throws std::runtime_error with the reason when the hook cannot be installed.
  virtual void start() = 0;
  // Removes the hook and ends its thread; safe to call more than once.
  virtual void stop() = 0;
};

class KeyboardHookFacility {
 public:
  virtual ~KeyboardHookFacility() = default;
  // False when this system offers no such listener.
  virtual bool available() const = 0;
  // A listener for the chord with exactly its modifiers held. The listener's
  // thread never keeps the process alive. Throws std::runtime_error when it
  // cannot be made.
  virtual std::unique_ptr<KeyboardHook> create(const Chord& chord, HotkeyActions actions) = 0;
};

std::shared_ptr<KeyboardHookFacility> make_system_keyboard_hook();

}  // namespace nalfor::platform
