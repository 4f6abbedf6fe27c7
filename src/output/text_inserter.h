#pragma once
// Puts text into the application that has the keyboard focus: through the
// clipboard and the paste chord, putting back everything the clipboard held
// before once the target has read the text, or typed as Unicode key strokes.
// Keeps no state; the clipboard is opened and closed within each step. The
// text itself is never logged.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "platform/clipboard.h"
#include "platform/keyboard_output.h"
#include "platform/sleeper.h"

namespace nalfor::output {

inline constexpr int OPEN_RETRIES = 15;
inline constexpr double OPEN_RETRY_DELAY = 0.02;
// The shortcut's modifier keys are given this long to come up before the
// strokes go out, checked this often; those still down are then released.
inline constexpr double MODIFIER_WAIT = 1.0;
inline constexpr double MODIFIER_POLL = 0.01;
inline constexpr double MODIFIER_RELEASE_PAUSE = 0.03;
inline constexpr double PASTE_PAUSE = 0.05;
// The earlier content comes back this long after the target read the text,
// or after the cap when no read comes; the read is looked for this often.
inline constexpr double RESTORE_AFTER_READ = 0.2;
inline constexpr double RESTORE_CAP = 3.0;
inline constexpr double READ_POLL = 0.02;
// More than this in all on the clipboard is not kept for the restore.
inline constexpr std::size_t SAVE_CAP_BYTES = std::size_t{64} << 20;
inline constexpr std::size_t TYPE_CHUNK = 64;
inline constexpr double TYPE_PAUSE = 0.004;

// Registered formats that keep the text, while it waits to be pasted, out of
// the clipboard history and the cloud clipboard.
inline constexpr std::string_view EXCLUDE_FROM_MONITORS_FORMAT = "ExcludeClipboardContentFromMonitorProcessing";
inline constexpr std::string_view HISTORY_FORMAT = "CanIncludeInClipboardHistory";
inline constexpr std::string_view CLOUD_FORMAT = "CanUploadToCloudClipboard";

struct InsertionResult {
  bool copied = false;    // the text was placed on the clipboard
  bool inserted = false;  // every input event that carries it was accepted
  // The focused window runs as administrator, which drops our input: the text
  // was left on the clipboard for the user to paste.
  bool target_elevated = false;
  bool operator==(const InsertionResult&) const = default;
};

// The system facilities every function works through; tests pass stand-ins.
struct Desktop {
  platform::Clipboard& clipboard;
  platform::KeyboardOutput& keyboard;
  platform::Sleeper& sleeper;
};
// The real clipboard, keyboard and sleeps of this system.
Desktop& system_desktop();

// How text goes in: pasted through the clipboard, or typed as key events.
enum class InsertionMode { paste, type };
// The "insertion_mode" setting: exactly "keyboard" types, anything else pastes.
InsertionMode insertion_mode(std::string_view setting);
std::string_view setting_value(InsertionMode mode);

InsertionResult insert_text(Desktop& desktop, std::string_view text, InsertionMode mode = InsertionMode::paste,
                            bool restore_clipboard = true);
// False, with nothing sent, when the focused window runs as administrator.
bool type_text(Desktop& desktop, std::string_view text, std::size_t chunk = TYPE_CHUNK);
// Ctrl+V, or Shift+Insert for console and terminal windows. False, with nothing
// sent, when the focused window runs as administrator.
bool paste_clipboard(Desktop& desktop);
bool copy_to_clipboard(Desktop& desktop, std::string_view text);
std::optional<std::string> get_clipboard_text(Desktop& desktop);
bool set_clipboard_text(Desktop& desktop, std::string_view text);

// The same on the system desktop.
InsertionResult insert_text(std::string_view text, InsertionMode mode = InsertionMode::paste,
                            bool restore_clipboard = true);
bool type_text(std::string_view text, std::size_t chunk = TYPE_CHUNK);
bool paste_clipboard();
bool copy_to_clipboard(std::string_view text);
std::optional<std::string> get_clipboard_text();
bool set_clipboard_text(std::string_view text);

// Windows whose class takes Shift+Insert rather than Ctrl+V as the paste.
bool is_console_class(std::string_view window_class);

}  // namespace nalfor::output
