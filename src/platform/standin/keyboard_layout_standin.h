#pragma once
// VkKeyScanW of the US English keyboard layout, for builds and tests without Windows.
#include "platform/keyboard_layout.h"

namespace nalfor::platform {

class UsKeyboardLayoutStandin final : public KeyboardLayout {
 public:
  short vk_key_scan(char16_t unit) const override;
};

}  // namespace nalfor::platform
