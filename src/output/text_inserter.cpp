#include "output/text_inserter.h"

#include <algorithm>
#include <cstring>
#include <exception>

#include "base/log.h"

namespace nalfor::text_inserter {
namespace {

// Decodes one code point at text[i] and advances i; malformed bytes give U+FFFD.
char32_t next_code_point(std::string_view text, std::size_t& i) {
  const auto b = static_cast<unsigned char>(text[i]);
  if (b < 0x80) {
    ++i;
    return b;
  }
  int extra = 0;
  char32_t cp = 0;
  char32_t min = 0;
  if (b >= 0xC2 && b <= 0xDF) {
    extra = 1, cp = b & 0x1F, min = 0x80;
  } else if (b >= 0xE0 && b <= 0xEF) {
    extra = 2, cp = b & 0x0F, min = 0x800;
  } else if (b >= 0xF0 && b <= 0xF4) {
    extra = 3, cp = b & 0x07, min = 0x10000;
  } else {
    ++i;
    return 0xFFFD;
  }
  for (int k = 1; k <= extra; ++k) {
    if (i + k >= text.size() || (static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) {
      ++i;
      return 0xFFFD;
    }
    cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return 0xFFFD;
  }
  i += static_cast<std::size_t>(extra) + 1;
  return cp;
}

// Closes the clipboard on every way out of the scope that opened it.
class OpenedClipboard {
 public:
  explicit OpenedClipboard(platform::Clipboard& clipboard) : clipboard_(clipboard) {}
  ~OpenedClipboard() { clipboard_.close(); }
  OpenedClipboard(const OpenedClipboard&) = delete;
  OpenedClipboard& operator=(const OpenedClipboard&) = delete;

 private:
  platform::Clipboard& clipboard_;
};

// Unlocks a locked global block on every way out.
class LockedBlock {
 public:
  LockedBlock(platform::Clipboard& clipboard, platform::Clipboard::Handle block)
      : clipboard_(clipboard), block_(block), data_(clipboard.global_lock(block)) {}
  ~LockedBlock() {
    if (data_) clipboard_.global_unlock(block_);
  }
  LockedBlock(const LockedBlock&) = delete;
  LockedBlock& operator=(const LockedBlock&) = delete;
  void* data() const { return data_; }

 private:
  platform::Clipboard& clipboard_;
  platform::Clipboard::Handle block_;
  void* data_;
};

// A block of ours until the system takes it; freed if it never does.
class OwnedBlock {
 public:
  OwnedBlock(platform::Clipboard& clipboard, std::size_t bytes)
      : clipboard_(clipboard), block_(clipboard.global_alloc(GMEM_MOVEABLE, bytes)) {}
  ~OwnedBlock() {
    if (block_) clipboard_.global_free(block_);
  }
  OwnedBlock(const OwnedBlock&) = delete;
  OwnedBlock& operator=(const OwnedBlock&) = delete;
  platform::Clipboard::Handle get() const { return block_; }
  void handed_over() { block_ = nullptr; }

 private:
  platform::Clipboard& clipboard_;
  platform::Clipboard::Handle block_;
};

}  // namespace

std::u16string _to_utf16(std::string_view utf8) {
  std::u16string out;
  out.reserve(utf8.size());
  for (std::size_t i = 0; i < utf8.size();) out += _utf16_units(next_code_point(utf8, i));
  return out;
}

std::string _to_utf8(std::u16string_view utf16) {
  std::string out;
  out.reserve(utf16.size());
  for (std::size_t i = 0; i < utf16.size(); ++i) {
    char32_t cp = utf16[i];
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < utf16.size() && utf16[i + 1] >= 0xDC00 &&
        utf16[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (utf16[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = 0xFFFD;  // a lone surrogate has no UTF-8 form
    }
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  return out;
}

std::u16string _utf16_units(char32_t ch) {
  if (ch < 0x10000) return std::u16string(1, static_cast<char16_t>(ch));
  const char32_t v = ch - 0x10000;
  return {static_cast<char16_t>(0xD800 + (v >> 10)), static_cast<char16_t>(0xDC00 + (v & 0x3FF))};
}

INPUT _key_input(std::uint16_t vk, std::uint16_t scan, std::uint32_t flags) {
  INPUT record{};
  record.type = INPUT_KEYBOARD;
  record.u.ki = KEYBDINPUT{vk, scan, flags, 0, 0};
  return record;
}

namespace {
bool send_records(Desktop& desktop, const INPUT* first, std::size_t size) {
  if (size == 0) return true;
  const auto count = static_cast<unsigned>(size);
  return desktop.keyboard.send_input(count, first, static_cast<int>(sizeof(INPUT))) == count;
}
}  // namespace

bool _send(Desktop& desktop, const std::vector<INPUT>& records) {
  return send_records(desktop, records.data(), records.size());
}

bool _open_clipboard(Desktop& desktop, int retries, double delay) {
  for (int i = 0; i < retries; ++i) {
    if (desktop.clipboard.open()) return true;
    desktop.sleeper.sleep(delay);
  }
  return false;
}

std::optional<std::u16string> _get_clipboard_units(Desktop& desktop) {
  if (!_open_clipboard(desktop)) return std::nullopt;
  platform::Clipboard& clipboard = desktop.clipboard;
  OpenedClipboard opened(clipboard);
  if (!clipboard.is_format_available(CF_UNICODETEXT)) return std::nullopt;
  platform::Clipboard::Handle block = clipboard.get_data(CF_UNICODETEXT);
  if (!block) return std::nullopt;
  LockedBlock locked(clipboard, block);
  if (!locked.data()) return std::nullopt;
  // Up to the first NUL, and never past the end of the block.
  const std::size_t units = clipboard.global_size(block) / sizeof(char16_t);
  const auto* bytes = static_cast<const unsigned char*>(locked.data());
  std::u16string text;
  for (std::size_t i = 0; i < units; ++i) {
    const auto unit = static_cast<char16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
    if (unit == 0) break;
    text.push_back(unit);
  }
  return text;
}

bool _set_clipboard_units(Desktop& desktop, const std::u16string& units) {
  std::vector<unsigned char> bytes;
  bytes.reserve(units.size() * 2 + 2);
  for (char16_t unit : units) {
    bytes.push_back(static_cast<unsigned char>(unit & 0xFF));
    bytes.push_back(static_cast<unsigned char>(unit >> 8));
  }
  bytes.push_back(0);
  bytes.push_back(0);

  if (!_open_clipboard(desktop)) return false;
  platform::Clipboard& clipboard = desktop.clipboard;
  OpenedClipboard opened(clipboard);
  clipboard.empty();
  OwnedBlock block(clipboard, bytes.size());
  if (!block.get()) return false;
  {
    LockedBlock locked(clipboard, block.get());
    if (!locked.data()) return false;
    std::memcpy(locked.data(), bytes.data(), bytes.size());
  }
  if (!clipboard.set_data(CF_UNICODETEXT, block.get())) return false;
  block.handed_over();
  return true;
}

std::optional<std::string> get_clipboard_text(Desktop& desktop) {
  auto units = _get_clipboard_units(desktop);
  if (!units) return std::nullopt;
  return _to_utf8(*units);
}

bool set_clipboard_text(Desktop& desktop, std::string_view text) {
  return _set_clipboard_units(desktop, _to_utf16(text));
}

bool copy_to_clipboard(Desktop& desktop, std::string_view text) {
  if (text.empty()) return false;
  return set_clipboard_text(desktop, text);
}

void _release_stuck_modifiers(Desktop& desktop) {
  std::vector<INPUT> records;
  for (std::uint16_t vk : {VK_MENU, VK_CONTROL, VK_SHIFT})
    if (desktop.keyboard.get_async_key_state(vk) & 0x8000) records.push_back(_key_input(vk, 0, KEYEVENTF_KEYUP));
  if (records.empty()) return;
  _send(desktop, records);
  desktop.sleeper.sleep(MODIFIER_RELEASE_PAUSE);
}

bool paste_clipboard(Desktop& desktop) {
  _release_stuck_modifiers(desktop);
  return _send(desktop, {
                            _key_input(VK_CONTROL),
                            _key_input(VK_V),
                            _key_input(VK_V, 0, KEYEVENTF_KEYUP),
                            _key_input(VK_CONTROL, 0, KEYEVENTF_KEYUP),
                        });
}

bool type_text(Desktop& desktop, std::string_view text, std::size_t chunk) {
  if (chunk == 0) chunk = TYPE_CHUNK;
  _release_stuck_modifiers(desktop);
  std::vector<INPUT> records;
  records.reserve(text.size() * 2);
  for (std::size_t i = 0; i < text.size();) {
    const char32_t ch = next_code_point(text, i);
    if (ch == U'\r') continue;
    if (ch == U'\n') {
      records.push_back(_key_input(VK_RETURN));
      records.push_back(_key_input(VK_RETURN, 0, KEYEVENTF_KEYUP));
      continue;
    }
    for (char16_t unit : _utf16_units(ch)) {
      records.push_back(_key_input(0, unit, KEYEVENTF_UNICODE));
      records.push_back(_key_input(0, unit, KEYEVENTF_UNICODE | KEYEVENTF_KEYUP));
    }
  }
  bool all = true;
  for (std::size_t start = 0; start < records.size(); start += chunk) {
    // Every slice goes out, even after an earlier one was refused.
    if (!send_records(desktop, records.data() + start, std::min(chunk, records.size() - start))) all = false;
    desktop.sleeper.sleep(TYPE_PAUSE);
  }
  return all;
}

InsertionResult _insert_clipboard(Desktop& desktop, std::string_view text, bool restore_clipboard) {
  const std::u16string units = _to_utf16(text);
  std::optional<std::u16string> previous;
  if (restore_clipboard) previous = _get_clipboard_units(desktop);
  if (!_set_clipboard_units(desktop, units)) {
    base::log_line("Nalfor: could not write to the clipboard.");
    return {false, false};
  }
  desktop.sleeper.sleep(PASTE_PAUSE);
  const bool pasted = paste_clipboard(desktop);
  if (pasted && restore_clipboard && previous && *previous != units) {
    desktop.sleeper.sleep(RESTORE_DELAY);
    // Another program may have put something on the clipboard meanwhile: leave that alone.
    if (_get_clipboard_units(desktop) == units) _set_clipboard_units(desktop, *previous);
  }
  return {true, pasted};
}

InsertionResult insert_text(Desktop& desktop, std::string_view text, std::string_view mode,
                            bool restore_clipboard) {
  if (text.empty()) return {false, false};
  if (mode == "keyboard") {
    try {
      if (type_text(desktop, text)) return {false, true};
    } catch (const std::exception& e) {
      base::log_line(std::string("Nalfor: keyboard insertion failed: ") + e.what());
    }
  }
  return _insert_clipboard(desktop, text, restore_clipboard);
}

Desktop& system_desktop() {
  static const auto clipboard = platform::make_system_clipboard();
  static const auto keyboard = platform::make_system_keyboard_input();
  static const auto sleeper = platform::make_system_sleeper();
  static Desktop desktop{*clipboard, *keyboard, *sleeper};
  return desktop;
}

InsertionResult insert_text(std::string_view text, std::string_view mode, bool restore_clipboard) {
  return insert_text(system_desktop(), text, mode, restore_clipboard);
}
bool type_text(std::string_view text, std::size_t chunk) { return type_text(system_desktop(), text, chunk); }
bool paste_clipboard() { return paste_clipboard(system_desktop()); }
bool copy_to_clipboard(std::string_view text) { return copy_to_clipboard(system_desktop(), text); }
std::optional<std::string> get_clipboard_text() { return get_clipboard_text(system_desktop()); }
bool set_clipboard_text(std::string_view text) { return set_clipboard_text(system_desktop(), text); }

}  // namespace nalfor::text_inserter
