/*
 * Converts UTF-16 text to and from clipboard bytes, and opens a busy clipboard by retrying.
 */
#include "platform/clipboard.h"

#include "platform/sleeper.h"

namespace nalfor::platform {

ClipboardBytes unicode_text_bytes(std::u16string_view units) {
  ClipboardBytes bytes;
  bytes.reserve(units.size() * 2 + 2);
  for (char16_t unit : units) {
    // Low byte first whatever the host's order: 0x20AC is stored as AC 20.
    bytes.push_back(static_cast<std::uint8_t>(unit & 0xFF));
    bytes.push_back(static_cast<std::uint8_t>(unit >> 8));
  }
  bytes.push_back(0);
  bytes.push_back(0);
  return bytes;
}

std::u16string unicode_text_units(const ClipboardBytes& bytes) {
  std::u16string text;
  // Testing i + 1 skips an odd last byte and, unlike size() - 1, can't wrap on empty data.
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    const auto unit = static_cast<char16_t>(bytes[i] | (bytes[i + 1] << 8));
    if (unit == 0) break;
    text.push_back(unit);
  }
  return text;
}

std::unique_ptr<ClipboardSession> open_clipboard(Clipboard& clipboard, Sleeper& sleeper, int tries, double delay) {
  for (int i = 0; i < tries; ++i) {
    if (auto session = clipboard.try_open()) return session;
    sleeper.sleep(delay);
  }
  return nullptr;
}

}  // namespace nalfor::platform
