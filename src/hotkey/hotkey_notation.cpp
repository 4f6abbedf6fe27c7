// Parsing and display of the shortcut notation.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "base/utf8.h"
#include "hotkey/hotkey_manager.h"

namespace nalfor::hotkey {
namespace {

// Letters and digits are absent: parse_hotkey maps them through the keyboard layout and
// hotkey_notation goes by their code range. Names may share a code, as "esc" and "escape" share
// 27.
std::map<std::string, KeyCode, std::less<>> build_key_by_name() {
  std::map<std::string, KeyCode, std::less<>> table = {
      {"space", 32},    {"enter", 13},  {"return", 13},      {"tab", 9},       {"esc", 27}, {"escape", 27},
      {"backspace", 8}, {"insert", 45}, {"delete", 46},      {"home", 36},     {"end", 35}, {"pageup", 33},
      {"pagedown", 34}, {"pause", 19},  {"scrolllock", 145}, {"capslock", 20},
  };
  for (unsigned n = 1; n <= 24; ++n) {
    char name[8];
    std::snprintf(name, sizeof name, "f%u", n);
    // The function keys have consecutive codes: f1 is 111 + 1 = 112, f24 is 135.
    table[name] = 111 + n;
  }
  return table;
}

// Trimmed of Unicode white space, lower-cased, every U+0020 removed.
std::string normalise(std::optional<std::string_view> hotkey) {
  std::string out = base::to_lower(base::trim(hotkey.value_or(std::string_view{})));
  std::erase(out, ' ');
  return out;
}

// Cuts at each plus sign and strips angle brackets from the ends of each piece: "<alt>+<space>"
// gives "alt" and "space". Empty pieces are kept for the caller to deal with, so "a++b" gives
// three. A plus sign or a lone bracket can therefore not be a key.
std::vector<std::string> split_pieces(const std::string& text) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  for (;;) {
    const std::size_t plus = text.find('+', start);
    std::string piece = text.substr(start, plus == std::string::npos ? std::string::npos : plus - start);
    const std::size_t first = piece.find_first_not_of("<>");
    piece = first == std::string::npos ? std::string() : piece.substr(first, piece.find_last_not_of("<>") - first + 1);
    pieces.push_back(std::move(piece));
    if (plus == std::string::npos) return pieces;
    start = plus + 1;
  }
}

// A token between single quotes; backslash, quote and control characters escaped.
std::string quoted(const std::string& token) {
  static const char* hex = "0123456789abcdef";
  std::string out = "'";
  for (char c : token) {
    // Unsigned, because a UTF-8 byte from 0x80 up would be negative in a signed char and pass for
    // a control character below.
    const auto b = static_cast<unsigned char>(c);
    if (c == '\\' || c == '\'') {
      out += '\\';
      out += c;
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (b < 0x20 || b == 0x7F) {
      out += "\\x";
      out += hex[b >> 4];
      out += hex[b & 0xF];
    } else {
      out += c;
    }
  }
  return out + "'";
}

}  // namespace

const std::map<std::string, Modifiers, std::less<>> MODIFIER_BY_NAME = {
    {"alt", Modifiers::alt},      {"option", Modifiers::alt},  {"opt", Modifiers::alt}, {"ctrl", Modifiers::ctrl},
    {"control", Modifiers::ctrl}, {"shift", Modifiers::shift}, {"win", Modifiers::win}, {"cmd", Modifiers::win},
    {"meta", Modifiers::win},     {"super", Modifiers::win},
};

const std::map<std::string, KeyCode, std::less<>> KEY_BY_NAME = build_key_by_name();

Chord parse_hotkey(std::optional<std::string_view> hotkey, const platform::KeyboardLayout& layout) {
  // Kept as it was passed in, so that error messages show the user's own spelling and not the
  // normalised one.
  const std::string original(hotkey.value_or(std::string_view{}));
  const std::string text = normalise(hotkey);
  if (text.empty()) throw HotkeyError("empty hotkey");

  Modifiers mask = Modifiers::none;
  std::optional<KeyCode> key;
  for (const std::string& piece : split_pieces(text)) {
    // Stray plus signs are tolerated: "ctrl++k" parses like "ctrl+k".
    if (piece.empty()) continue;
    if (auto mod = MODIFIER_BY_NAME.find(piece); mod != MODIFIER_BY_NAME.end()) {
      mask |= mod->second;
      continue;
    }
    if (auto named = KEY_BY_NAME.find(piece); named != KEY_BY_NAME.end()) {
      // The same key given twice is refused as well, whereas a repeated modifier just sets its bit
      // again.
      if (key) throw HotkeyError("two keys in hotkey: " + original);
      key = named->second;
      continue;
    }
    // Counted in code points, so that a letter of several UTF-8 bytes is still one character.
    const std::u32string chars = base::decode_utf8(piece);
    if (chars.size() == 1) {
      if (key) throw HotkeyError("two keys in hotkey: " + original);
      // VkKeyScanW takes one UTF-16 unit; no key types a character beyond it.
      const char32_t ch = chars.front();
      const short scan = ch <= 0xFFFF ? layout.vk_key_scan(static_cast<char16_t>(ch)) : short{-1};
      // The low byte is the key code, the high byte the shift state, which is dropped: 0x0131
      // gives key 0x31 and adds no Shift to the chord. A failed lookup, -1, becomes 0xFFFF and so
      // 0xFF, caught next.
      const KeyCode code = static_cast<KeyCode>(static_cast<std::uint16_t>(scan)) & 0xFF;
      if (code == 0xFF) throw HotkeyError("unmappable key " + quoted(piece));
      key = code;
      continue;
    }
    throw HotkeyError("unknown hotkey token " + quoted(piece));
  }
  // Checked after the loop because the pieces may come in any order: "space+alt" equals
  // "alt+space".
  if (!key) throw HotkeyError("hotkey has no key: " + original);
  if (mask == Modifiers::none) throw HotkeyError("hotkey needs a modifier: " + original);
  return Chord{mask, *key};
}

std::optional<std::string> hotkey_notation(const Chord& chord) {
  std::string key;
  // The codes of letters and digits equal their upper-case ASCII characters, so 75 is 'K' and is
  // written "k".
  if ((chord.key >= 'A' && chord.key <= 'Z') || (chord.key >= '0' && chord.key <= '9')) {
    key = std::string(1, static_cast<char>(chord.key >= 'A' && chord.key <= 'Z' ? chord.key - 'A' + 'a' : chord.key));
  } else {
    // The shortest of a key's names ("esc" rather than "escape").
    for (const auto& [name, code] : KEY_BY_NAME) {
      // The 2 takes off the brackets already added: "<esc>" counts as 3, so "escape" with 6 does
      // not replace it. The empty test must come first, or the subtraction would wrap around.
      if (code == chord.key && (key.empty() || name.size() < key.size() - 2)) key = "<" + name + ">";
    }
    if (key.empty()) return std::nullopt;
  }
  std::string out;
  const std::pair<Modifiers, const char*> order[] = {{Modifiers::ctrl, "<ctrl>+"},
                                                     {Modifiers::alt, "<alt>+"},
                                                     {Modifiers::shift, "<shift>+"},
                                                     {Modifiers::win, "<win>+"}};
  // A fixed order, so that equal chords give equal text.
  for (const auto& [modifier, text] : order) {
    if (has(chord.modifiers, modifier)) out += text;
  }
  return out + key;
}

// The layout is needed only during the parse; the chord holds the resulting key code and does not
// follow a later layout change.
Chord parse_hotkey(std::optional<std::string_view> hotkey) {
  const auto layout = platform::make_system_keyboard_layout();
  return parse_hotkey(hotkey, *layout);
}

std::string describe_hotkey(std::optional<std::string_view> hotkey) {
  static const std::map<std::string_view, std::string_view> shown = {
      {"ctrl", "Ctrl"},   {"control", "Ctrl"}, {"alt", "Alt"},     {"option", "Alt"},
      {"shift", "Shift"}, {"win", "Win"},      {"space", "Space"},
  };
  const std::string text = normalise(hotkey);
  if (text.empty()) return {};
  std::string out;
  bool first = true;
  for (const std::string& piece : split_pieces(text)) {
    // Written before empty pieces too, so "<alt>+" is shown as "Alt + ".
    if (!first) out += " + ";
    first = false;
    if (auto it = shown.find(piece); it != shown.end()) {
      out += it->second;
    } else if (!piece.empty()) {
      // The rest of the piece is lower case already.
      const char c = piece.front();
      // Only ASCII letters are raised; the first byte of a longer UTF-8 character passes
      // unchanged, which keeps the text valid.
      out += c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
      out += piece.substr(1);
    }
  }
  return out;
}

}  // namespace nalfor::hotkey
