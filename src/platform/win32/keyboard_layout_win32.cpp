/*
 * Looks up the key for a UTF-16 unit with VkKeyScanW: virtual key in the low byte, shift state in
 * the high byte, -1 for none.
 */
#include <windows.h>

#include "platform/keyboard_layout.h"

namespace nalfor::platform {
namespace {

class Win32KeyboardLayout final : public KeyboardLayout {
 public:
  short vk_key_scan(char16_t unit) const override { return ::VkKeyScanW(static_cast<WCHAR>(unit)); }
};

}  // namespace

std::unique_ptr<KeyboardLayout> make_system_keyboard_layout() { return std::make_unique<Win32KeyboardLayout>(); }

}  // namespace nalfor::platform
