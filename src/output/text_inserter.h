#pragma once
// Puts text into the application that has the keyboard focus: through the
// clipboard and the Ctrl+V chord (putting the earlier clipboard text back), or
// typed as Unicode key events. Keeps no state; the clipboard is opened and
// closed within each call. The text itself is never logged.
//
// The constants carry the Win32 names; include this header before <windows.h>
// anywhere both are needed, since windows.h defines them as macros.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clipboard.h"
#include "platform/keyboard_input.h"
#include "platform/sleeper.h"

namespace nalfor::text_inserter {

inline constexpr unsigned CF_UNICODETEXT = 13;
inline constexpr unsigned GMEM_MOVEABLE = 0x0002;
inline constexpr std::uint32_t INPUT_KEYBOARD = 1;
inline constexpr std::uint32_t KEYEVENTF_KEYUP = 0x0002;
inline constexpr std::uint32_t KEYEVENTF_UNICODE = 0x0004;
inline constexpr std::uint16_t VK_CONTROL = 0x11;
inline constexpr std::uint16_t VK_SHIFT = 0x10;
inline constexpr std::uint16_t VK_MENU = 0x12;
inline constexpr std::uint16_t VK_RETURN = 0x0D;
inline constexpr std::uint16_t VK_V = 0x56;

inline constexpr int OPEN_RETRIES = 15;
inline constexpr double OPEN_RETRY_DELAY = 0.02;
inline constexpr double MODIFIER_RELEASE_PAUSE = 0.03;
inline constexpr double PASTE_PAUSE = 0.05;
inline constexpr double RESTORE_DELAY = 0.8;
inline constexpr std::size_t TYPE_CHUNK = 64;
inline constexpr double TYPE_PAUSE = 0.004;

using INPUT = platform::INPUT;
using KEYBDINPUT = platform::KEYBDINPUT;
using MOUSEINPUT = platform::MOUSEINPUT;
using HARDWAREINPUT = platform::HARDWAREINPUT;

struct InsertionResult {
  bool copied = false;    // the text was placed on the clipboard
  bool inserted = false;  // every input event that carries it was accepted
  bool operator==(const InsertionResult&) const = default;
};

// The system facilities every function works through; tests pass stand-ins.
struct Desktop {
  platform::Clipboard& clipboard;
  platform::KeyboardInput& keyboard;
  platform::Sleeper& sleeper;
};
// The real clipboard, keyboard and sleeps of this system.
Desktop& system_desktop();

// mode "keyboard" types; any other mode pastes through the clipboard.
InsertionResult insert_text(Desktop& desktop, std::string_view text, std::string_view mode = "clipboard",
                            bool restore_clipboard = true);
bool type_text(Desktop& desktop, std::string_view text, std::size_t chunk = TYPE_CHUNK);
bool paste_clipboard(Desktop& desktop);
bool copy_to_clipboard(Desktop& desktop, std::string_view text);
std::optional<std::string> get_clipboard_text(Desktop& desktop);
bool set_clipboard_text(Desktop& desktop, std::string_view text);

// The same on the system desktop.
InsertionResult insert_text(std::string_view text, std::string_view mode = "clipboard",
                            bool restore_clipboard = true);
bool type_text(std::string_view text, std::size_t chunk = TYPE_CHUNK);
bool paste_clipboard();
bool copy_to_clipboard(std::string_view text);
std::optional<std::string> get_clipboard_text();
bool set_clipboard_text(std::string_view text);

// Internal steps, exposed for tests.
InsertionResult _insert_clipboard(Desktop& desktop, std::string_view text, bool restore_clipboard);
bool _open_clipboard(Desktop& desktop, int retries = OPEN_RETRIES, double delay = OPEN_RETRY_DELAY);
void _release_stuck_modifiers(Desktop& desktop);
bool _send(Desktop& desktop, const std::vector<INPUT>& records);
INPUT _key_input(std::uint16_t vk = 0, std::uint16_t scan = 0, std::uint32_t flags = 0);
std::u16string _utf16_units(char32_t ch);
// The clipboard's Unicode text as UTF-16 units, and its write, without any
// conversion: what the restore compares and puts back.
std::optional<std::u16string> _get_clipboard_units(Desktop& desktop);
bool _set_clipboard_units(Desktop& desktop, const std::u16string& units);
// UTF-8 <-> UTF-16; malformed input becomes U+FFFD.
std::u16string _to_utf16(std::string_view utf8);
std::string _to_utf8(std::u16string_view utf16);

}  // namespace nalfor::text_inserter
