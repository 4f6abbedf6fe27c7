#pragma once
// The keyboard layout of the calling thread: which key types a character.
// Windows: VkKeyScanW. Elsewhere: a stand-in with the US layout.
#include <memory>

namespace nalfor::platform {

class KeyboardLayout {
 public:
  virtual ~KeyboardLayout() = default;
  // VkKeyScanW's answer for one UTF-16 code unit: the virtual-key code in the
  // low byte, the shift state in the high byte; -1 (0xFFFF) when no key types it.
  virtual short vk_key_scan(char16_t unit) const = 0;
};

std::unique_ptr<KeyboardLayout> make_system_keyboard_layout();

}  // namespace nalfor::platform
