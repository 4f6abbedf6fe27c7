#include "output/text_inserter.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <exception>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "base/log.h"
#include "base/utf8.h"

namespace nalfor::output {
namespace {

using platform::ClipboardBytes;
using platform::ClipboardSession;
using platform::Key;
using platform::KeyStroke;

std::unique_ptr<ClipboardSession> open(Desktop& desktop) {
  return platform::open_clipboard(desktop.clipboard, desktop.sleeper, OPEN_RETRIES, OPEN_RETRY_DELAY);
}

std::optional<std::u16string> read_units(Desktop& desktop) {
  auto session = open(desktop);
  if (!session) return std::nullopt;
  auto bytes = session->read(desktop.clipboard.unicode_text_format());
  if (!bytes) return std::nullopt;
  return platform::unicode_text_units(*bytes);
}

bool write_units(Desktop& desktop, std::u16string_view units) {
  const ClipboardBytes bytes = platform::unicode_text_bytes(units);
  auto session = open(desktop);
  if (!session) return false;
  session->empty();
  return session->write(desktop.clipboard.unicode_text_format(), bytes);
}

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& name : names) out += (out.empty() ? "" : ", ") + name;
  return out;
}

// Everything the clipboard held, format by format.
using SavedClipboard = std::vector<std::pair<unsigned, ClipboardBytes>>;

// Nothing when the clipboard can't be opened or holds more than the cap.
std::optional<SavedClipboard> save_clipboard(Desktop& desktop) {
  auto session = open(desktop);
  if (!session) return std::nullopt;
  SavedClipboard saved;
  std::vector<std::string> lost;
  std::size_t total = 0;
  for (unsigned format : session->formats()) {
    total += session->size(format);
    if (total > SAVE_CAP_BYTES) {
      base::log_line("Nalfor: the clipboard holds more than 64 MiB; it will not be restored.");
      return std::nullopt;
    }
    std::optional<ClipboardBytes> bytes = session->read(format);
    if (!bytes) {
      lost.push_back(desktop.clipboard.format_name(format));
      continue;
    }
    saved.emplace_back(format, std::move(*bytes));
  }
  if (!lost.empty())
    base::log_line("Nalfor: clipboard formats that can't be saved and won't come back: " + joined(lost));
  return saved;
}

// Puts the saved content back, unless the clipboard changed since `expected`.
void restore_clipboard(Desktop& desktop, const SavedClipboard& saved, std::uint32_t expected) {
  auto session = open(desktop);
  if (!session) {
    base::log_line("Nalfor: could not open the clipboard to restore it.");
    return;
  }
  // Someone copied meanwhile: theirs stays.
  if (desktop.clipboard.sequence_number() != expected) return;
  session->empty();
  std::vector<std::string> failed;
  for (const auto& [format, bytes] : saved)
    if (!session->write(format, bytes)) failed.push_back(desktop.clipboard.format_name(format));
  if (!failed.empty()) base::log_line("Nalfor: clipboard formats that could not be put back: " + joined(failed));
}

// The text as a promise that the paste's read makes us keep, marked to stay out
// of clipboard history. Gives the sequence number after the write.
std::optional<std::uint32_t> write_for_paste(Desktop& desktop, std::u16string_view units) {
  {
    auto session = open(desktop);
    if (!session) return std::nullopt;
    session->empty();
    if (!session->write_on_demand(desktop.clipboard.unicode_text_format(), platform::unicode_text_bytes(units))) {
      return std::nullopt;
    }
    const ClipboardBytes zero(4, 0);  // a DWORD 0: "no"
    for (std::string_view name : {EXCLUDE_FROM_MONITORS_FORMAT, HISTORY_FORMAT, CLOUD_FORMAT})
      if (unsigned format = desktop.clipboard.register_format(name)) session->write(format, zero);
  }
  // Read once it is closed: the system may count the change only then.
  return desktop.clipboard.sequence_number();
}

// Waits until the target has read the text, at most RESTORE_CAP, and gives the
// sequence number that the clipboard must still have for the restore.
std::uint32_t wait_for_read(Desktop& desktop, std::uint32_t written) {
  const auto polls = static_cast<int>(std::lround(RESTORE_CAP / READ_POLL));
  for (int i = 0; i < polls; ++i) {
    if (desktop.clipboard.rendered_at()) {
      desktop.sleeper.sleep(RESTORE_AFTER_READ);
      return desktop.clipboard.rendered_at().value_or(0);
    }
    desktop.sleeper.sleep(READ_POLL);
  }
  return desktop.clipboard.rendered_at().value_or(written);
}

bool send_strokes(Desktop& desktop, std::span<const KeyStroke> strokes) {
  if (strokes.empty()) return true;
  return desktop.keyboard.send(strokes) == strokes.size();
}

bool any_modifier_down(Desktop& desktop) {
  for (Key key : {Key::alt, Key::control, Key::shift, Key::win})
    if (desktop.keyboard.is_down(key)) return true;
  return false;
}

// Lets the user's own keys come up first, so that the shortcut's Alt doesn't
// turn the paste into Alt+Ctrl+V; keys still down after the wait are released
// by us. A Windows key is only waited for: its lone key-up opens the Start menu.
void release_modifiers(Desktop& desktop) {
  const auto polls = static_cast<int>(std::lround(MODIFIER_WAIT / MODIFIER_POLL));
  for (int i = 0; i < polls && any_modifier_down(desktop); ++i) desktop.sleeper.sleep(MODIFIER_POLL);
  std::vector<KeyStroke> strokes;
  for (Key key : {Key::alt, Key::control, Key::shift})
    if (desktop.keyboard.is_down(key)) strokes.push_back({key, 0, true});
  if (strokes.empty()) return;
  send_strokes(desktop, strokes);
  desktop.sleeper.sleep(MODIFIER_RELEASE_PAUSE);
}

InsertionResult insert_clipboard(Desktop& desktop, std::string_view text, bool restore) {
  const std::u16string units = base::utf8_to_utf16(text);
  auto write_failed = [] {
    base::log_line("Nalfor: could not write to the clipboard.");
    return InsertionResult{false, false};
  };
  if (desktop.keyboard.target().elevated) {
    // Our keys would vanish without an error: the user pastes it instead.
    if (!write_units(desktop, units)) return write_failed();
    base::log_line("Nalfor: the focused window runs as administrator; the text was left on the clipboard.");
    return {true, false, true};
  }
  std::optional<SavedClipboard> saved;
  if (restore) saved = save_clipboard(desktop);
  const unsigned text_format = desktop.clipboard.unicode_text_format();
  // Nothing to put back: the clipboard was empty, unreadable, too big, or held just this text.
  if (saved && (saved->empty() || (saved->size() == 1 && saved->front().first == text_format &&
                                   platform::unicode_text_units(saved->front().second) == units)))
    saved.reset();

  if (!saved) {
    if (!write_units(desktop, units)) return write_failed();
    desktop.sleeper.sleep(PASTE_PAUSE);
    return {true, paste_clipboard(desktop)};
  }
  std::optional<std::uint32_t> written = write_for_paste(desktop, units);
  if (!written) return write_failed();
  desktop.sleeper.sleep(PASTE_PAUSE);
  const bool pasted = paste_clipboard(desktop);
  if (pasted) {
    restore_clipboard(desktop, *saved, wait_for_read(desktop, *written));
  } else if (auto session = open(desktop);
             session && desktop.clipboard.sequence_number() == desktop.clipboard.rendered_at().value_or(*written)) {
    // Not pasted: the text stays for the user, as plain text of their own.
    session->empty();
    session->write(text_format, platform::unicode_text_bytes(units));
  }
  return {true, pasted};
}

}  // namespace

bool is_console_class(std::string_view window_class) {
  // The console host, Windows Terminal, mintty and PuTTY.
  for (std::string_view name : {"ConsoleWindowClass", "CASCADIA_HOSTING_WINDOW_CLASS", "mintty", "PuTTY"})
    if (window_class == name) return true;
  return false;
}

std::optional<std::string> get_clipboard_text(Desktop& desktop) {
  auto units = read_units(desktop);
  if (!units) return std::nullopt;
  return base::utf16_to_utf8(*units);
}

bool set_clipboard_text(Desktop& desktop, std::string_view text) {
  return write_units(desktop, base::utf8_to_utf16(text));
}

bool copy_to_clipboard(Desktop& desktop, std::string_view text) {
  if (text.empty()) return false;
  return set_clipboard_text(desktop, text);
}

bool paste_clipboard(Desktop& desktop) {
  const platform::InputTarget target = desktop.keyboard.target();
  if (target.elevated) return false;
  release_modifiers(desktop);
  if (is_console_class(target.window_class)) {
    const std::array<KeyStroke, 4> chord{
        {{Key::shift, 0, false}, {Key::insert, 0, false}, {Key::insert, 0, true}, {Key::shift, 0, true}}};
    return send_strokes(desktop, chord);
  }
  const std::array<KeyStroke, 4> chord{
      {{Key::control, 0, false}, {Key::v, 0, false}, {Key::v, 0, true}, {Key::control, 0, true}}};
  return send_strokes(desktop, chord);
}

bool type_text(Desktop& desktop, std::string_view text, std::size_t chunk) {
  if (chunk == 0) chunk = TYPE_CHUNK;
  if (desktop.keyboard.target().elevated) return false;
  release_modifiers(desktop);
  std::vector<KeyStroke> strokes;
  strokes.reserve(text.size() * 2);
  for (char32_t ch : base::decode_utf8(text)) {
    if (ch == U'\r') continue;
    if (ch == U'\n') {
      strokes.push_back({Key::enter, 0, false});
      strokes.push_back({Key::enter, 0, true});
      continue;
    }
    for (char16_t unit : base::utf16_units(ch)) {
      strokes.push_back({Key::none, unit, false});
      strokes.push_back({Key::none, unit, true});
    }
  }
  bool all = true;
  const std::span<const KeyStroke> view(strokes);
  for (std::size_t start = 0; start < strokes.size(); start += chunk) {
    // Every slice goes out, even after an earlier one was refused.
    if (!send_strokes(desktop, view.subspan(start, std::min(chunk, strokes.size() - start)))) all = false;
    desktop.sleeper.sleep(TYPE_PAUSE);
  }
  return all;
}

InsertionMode insertion_mode(std::string_view setting) {
  return setting == "keyboard" ? InsertionMode::type : InsertionMode::paste;
}

std::string_view setting_value(InsertionMode mode) { return mode == InsertionMode::type ? "keyboard" : "clipboard"; }

InsertionResult insert_text(Desktop& desktop, std::string_view text, InsertionMode mode, bool restore_clipboard) {
  if (text.empty()) return {false, false};
  if (mode == InsertionMode::type) {
    try {
      if (type_text(desktop, text)) return {false, true};
    } catch (const std::exception& e) {
      base::log_line(std::string("Nalfor: keyboard insertion failed: ") + e.what());
    }
  }
  return insert_clipboard(desktop, text, restore_clipboard);
}

Desktop& system_desktop() {
  static const auto clipboard = platform::make_system_clipboard();
  static const auto keyboard = platform::make_system_keyboard_output();
  static const auto sleeper = platform::make_system_sleeper();
  static Desktop desktop{*clipboard, *keyboard, *sleeper};
  return desktop;
}

InsertionResult insert_text(std::string_view text, InsertionMode mode, bool restore_clipboard) {
  return insert_text(system_desktop(), text, mode, restore_clipboard);
}
bool type_text(std::string_view text, std::size_t chunk) { return type_text(system_desktop(), text, chunk); }
bool paste_clipboard() { return paste_clipboard(system_desktop()); }
bool copy_to_clipboard(std::string_view text) { return copy_to_clipboard(system_desktop(), text); }
std::optional<std::string> get_clipboard_text() { return get_clipboard_text(system_desktop()); }
bool set_clipboard_text(std::string_view text) { return set_clipboard_text(system_desktop(), text); }

}  // namespace nalfor::output
