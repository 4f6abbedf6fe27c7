#pragma once
// The fallback global-shortcut listener: watches every key press of the desktop
// for one combination and never suppresses it. Windows: a low-level keyboard
// hook (WH_KEYBOARD_LL) on a thread of its own with its own message loop.
#include <functional>
#include <memory>
#include <string>

namespace nalfor::platform {

class KeyboardHook {
 public:
  // Stops the listener if it still runs.
  virtual ~KeyboardHook() = default;
  // Installs the hook on a thread of its own; the action runs on that thread,
  // once per press of the combination (a held key counts once). Throws
  // std::runtime_error with the reason when the hook cannot be installed.
  virtual void start() = 0;
  // Removes the hook and ends its thread; safe to call more than once.
  virtual void stop() = 0;
};

class KeyboardHookFacility {
 public:
  virtual ~KeyboardHookFacility() = default;
  // False when this system offers no such listener.
  virtual bool available() const = 0;
  // A listener for the exact modifier mask (MOD_ALT 1, MOD_CONTROL 2,
  // MOD_SHIFT 4, MOD_WIN 8) with the virtual key vk. The listener's thread never
  // keeps the process alive. Throws std::runtime_error when it cannot be made.
  virtual std::unique_ptr<KeyboardHook> create(unsigned modifiers, unsigned vk,
                                               std::function<void()> action) = 0;
};

std::shared_ptr<KeyboardHookFacility> make_system_keyboard_hook();

}  // namespace nalfor::platform
