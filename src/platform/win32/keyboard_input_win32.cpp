#include <windows.h>

#include <cstddef>

#include "platform/keyboard_input.h"

namespace nalfor::platform {

// Our records go to SendInput unchanged, so they must match Win32's byte for byte.
static_assert(sizeof(platform::INPUT) == sizeof(::INPUT));
static_assert(sizeof(platform::KEYBDINPUT) == sizeof(::KEYBDINPUT));
static_assert(sizeof(platform::MOUSEINPUT) == sizeof(::MOUSEINPUT));
static_assert(sizeof(platform::HARDWAREINPUT) == sizeof(::HARDWAREINPUT));
static_assert(offsetof(platform::INPUT, u) == offsetof(::INPUT, ki));
static_assert(offsetof(platform::KEYBDINPUT, wScan) == offsetof(::KEYBDINPUT, wScan));
static_assert(offsetof(platform::KEYBDINPUT, dwFlags) == offsetof(::KEYBDINPUT, dwFlags));
static_assert(offsetof(platform::KEYBDINPUT, time) == offsetof(::KEYBDINPUT, time));
static_assert(offsetof(platform::KEYBDINPUT, dwExtraInfo) == offsetof(::KEYBDINPUT, dwExtraInfo));

namespace {

class Win32KeyboardInput final : public KeyboardInput {
 public:
  unsigned send_input(unsigned count, const platform::INPUT* inputs, int size) override {
    // SendInput's parameter is not const-qualified but the records are only read.
    return ::SendInput(count, reinterpret_cast<LPINPUT>(const_cast<platform::INPUT*>(inputs)), size);
  }
  std::int16_t get_async_key_state(int vk) override { return ::GetAsyncKeyState(vk); }
};

}  // namespace

std::unique_ptr<KeyboardInput> make_system_keyboard_input() {
  return std::make_unique<Win32KeyboardInput>();
}

}  // namespace nalfor::platform
