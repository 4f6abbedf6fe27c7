#pragma once
// Synthetic keyboard input and the keys' physical state: SendInput and
// GetAsyncKeyState. The records are laid out exactly as Win32 declares them, so
// that the Windows implementation hands them to SendInput unchanged.
#include <cstdint>
#include <memory>

namespace nalfor::platform {

struct KEYBDINPUT {
  std::uint16_t wVk;
  std::uint16_t wScan;
  std::uint32_t dwFlags;
  std::uint32_t time;
  std::uintptr_t dwExtraInfo;
};

struct MOUSEINPUT {
  std::int32_t dx;
  std::int32_t dy;
  std::uint32_t mouseData;
  std::uint32_t dwFlags;
  std::uint32_t time;
  std::uintptr_t dwExtraInfo;
};

struct HARDWAREINPUT {
  std::uint32_t uMsg;
  std::uint16_t wParamL;
  std::uint16_t wParamH;
};

// Gives INPUT the size that SendInput expects, whichever member is used.
union INPUTUNION {
  KEYBDINPUT ki;
  MOUSEINPUT mi;
  HARDWAREINPUT hi;
};

struct INPUT {
  std::uint32_t type;
  INPUTUNION u;
};

class KeyboardInput {
 public:
  virtual ~KeyboardInput() = default;
  // SendInput(count, inputs, size): the number of events the system inserted.
  virtual unsigned send_input(unsigned count, const INPUT* inputs, int size) = 0;
  // GetAsyncKeyState(vk): the most significant bit is set while the key is down.
  virtual std::int16_t get_async_key_state(int vk) = 0;
};

std::unique_ptr<KeyboardInput> make_system_keyboard_input();

}  // namespace nalfor::platform
