/*
 * Finds the key and modifiers that type a UTF-16 unit on a US keyboard. Letters are computed,
 * digits and punctuation are searched in a table, and space and control characters are handled by
 * a switch. The low byte of the result is the virtual-key code and the bits above it the
 * modifiers, while -1 means that no key was found.
 */
#include "platform/standin/keyboard_layout_standin.h"

#include <string_view>

namespace nalfor::platform {
namespace {

constexpr short kShift = 0x100;
constexpr short kCtrl = 0x200;

// Printable characters that are not letters or digits: unshifted and shifted
// character of each key, and the key's virtual-key code.
struct KeyPair {
  char plain;
  char shifted;
  short vk;
};
constexpr KeyPair kKeys[] = {
    {'1', '!', 0x31},  {'2', '@', 0x32}, {'3', '#', 0x33},  {'4', '$', 0x34}, {'5', '%', 0x35}, {'6', '^', 0x36},
    {'7', '&', 0x37},  {'8', '*', 0x38}, {'9', '(', 0x39},  {'0', ')', 0x30}, {';', ':', 0xBA}, {'=', '+', 0xBB},
    {',', '<', 0xBC},  {'-', '_', 0xBD}, {'.', '>', 0xBE},  {'/', '?', 0xBF}, {'`', '~', 0xC0}, {'[', '{', 0xDB},
    {'\\', '|', 0xDC}, {']', '}', 0xDD}, {'\'', '"', 0xDE},
};

}  // namespace

short UsKeyboardLayoutStandin::vk_key_scan(char16_t unit) const {
  if (unit >= u'a' && unit <= u'z') return static_cast<short>(unit - u'a' + 0x41);
  // For 'C' this gives 2 + 0x41 = 0x43, and with Shift 0x143; 'c' gives plain 0x43.
  if (unit >= u'A' && unit <= u'Z') return static_cast<short>((unit - u'A' + 0x41) | kShift);
  for (const KeyPair& key : kKeys) {
    if (unit == static_cast<char16_t>(key.plain)) return key.vk;
    if (unit == static_cast<char16_t>(key.shifted)) return static_cast<short>(key.vk | kShift);
  }
  switch (unit) {
    case u' ':
      return 0x20;
    case u'\t':
      return 0x09;
    case u'\r':
      return 0x0D;
    case u'\n':
      // A line feed is Ctrl+Enter, 0x20D, unlike the carriage return, which is Enter alone.
      return static_cast<short>(0x0D | kCtrl);
    case u'\b':
      return 0x08;
    case 0x1B:
      return static_cast<short>(0xDB | kCtrl);
    default:
      return -1;
  }
}

}  // namespace nalfor::platform
