#pragma once
// Global shortcuts: the text notation ("<alt>+<space>") with its parser and
// display form, and HotkeyManager, which makes one shortcut live for the whole
// desktop and reports each press and each release of it.
#include <array>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "hotkey/hotkey_mode.h"
#include "platform/hotkey_chord.h"
#include "platform/hotkey_service.h"
#include "platform/keyboard_hook.h"
#include "platform/keyboard_layout.h"

namespace nalfor::hotkey {

using platform::Chord;
using platform::KeyCode;
using platform::Modifiers;

inline constexpr std::string_view DEFAULT_HOTKEY = "<alt>+<space>";

// Modifier names and their modifiers.
extern const std::map<std::string, Modifiers, std::less<>> MODIFIER_BY_NAME;
// Key names and their key codes, "f1" to "f24" included.
extern const std::map<std::string, KeyCode, std::less<>> KEY_BY_NAME;
// Tried in this order after the configured combination.
inline constexpr std::array<std::string_view, 2> FALLBACK_HOTKEYS = {
    "<ctrl>+<alt>+<space>",
    "<ctrl>+<shift>+<space>",
};

// A combination that cannot be parsed; what() is the reason.
class HotkeyError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The chord of a combination; single characters are mapped through the given
// keyboard layout. Throws HotkeyError.
Chord parse_hotkey(std::optional<std::string_view> hotkey, const platform::KeyboardLayout& layout);
// The same with the calling thread's keyboard layout.
Chord parse_hotkey(std::optional<std::string_view> hotkey);

// Readable form, e.g. "Ctrl + Alt + Space". Never fails, checks nothing.
std::string describe_hotkey(std::optional<std::string_view> hotkey);

// The notation of a chord ("<ctrl>+<shift>+k", "<alt>+<f9>"): letters and digits
// as themselves, other keys by their name; nothing for a key without one.
std::optional<std::string> hotkey_notation(const platform::Chord& chord);

}  // namespace nalfor::hotkey

namespace nalfor::hotkey {

class HotkeyManager {
 public:
  // The backend names: a registration, or the fallback keyboard hook.
  static constexpr std::string_view WIN32_BACKEND = "win32";
  static constexpr std::string_view LISTENER_BACKEND = "keyhook";

  using Callback = std::function<void(HotkeyEvent event)>;
  using PlainCallback = std::function<void()>;

  // The system facilities, replaceable in tests, and the two waits.
  struct Seams {
    std::shared_ptr<platform::HotkeyService> hotkeys;
    std::shared_ptr<platform::KeyboardHookFacility> listener;  // null: no listener on this system
    std::shared_ptr<const platform::KeyboardLayout> layout;
    std::chrono::milliseconds verdict_timeout{5000};
    std::chrono::milliseconds stop_timeout{2000};
    static Seams system();
  };

  explicit HotkeyManager(Callback callback = {}, std::optional<std::string> hotkey = std::nullopt,
                         Seams seams = Seams::system());
  HotkeyManager(PlainCallback callback, std::optional<std::string> hotkey = std::nullopt,
                Seams seams = Seams::system());
  ~HotkeyManager();
  HotkeyManager(const HotkeyManager&) = delete;
  HotkeyManager& operator=(const HotkeyManager&) = delete;

  // Makes the configured combination, a fallback, or the listener live. Blocks
  // for each registration attempt (at most verdict_timeout each).
  bool start();
  // Ends whatever is live; never fails.
  void stop();
  // Makes `hotkey` the live combination at once (the caller's thread, which
  // waits for the registration as start() does). On success the combination
  // that was live is given back, `hotkey` becomes the configured and active
  // one, and nothing is returned. Otherwise whatever was live stays live and
  // the reason is returned as a sentence for the user.
  std::optional<std::string> change_hotkey(const std::string& hotkey);

  // Readable from any thread.
  std::optional<std::string> backend() const;
  std::optional<std::string> active_hotkey() const;
  std::optional<std::string> last_error() const;
  std::optional<unsigned long> last_error_code() const;

  void emit(HotkeyEvent event);
  bool start_win32(const platform::Chord& chord);
  bool start_listener(const std::string& combo);

 private:
  // The presses and releases of a live chord, passed to the callback.
  platform::HotkeyActions make_actions() const;
  // One registration; throws platform::HotkeyRefused.
  std::unique_ptr<platform::HotkeyRegistration> register_chord(const platform::Chord& chord) const;
  static std::string refusal_text(const platform::HotkeyRefused& refusal);
  void set_error(std::optional<std::string> text);

  std::shared_ptr<const Callback> callback_;
  std::string hotkey_str_;
  Seams seams_;

  mutable std::mutex state_mutex_;  // guards the fields that other threads read
  std::optional<std::string> backend_;
  std::optional<std::string> active_hotkey_;
  std::optional<std::string> last_error_;
  std::optional<unsigned long> last_error_code_;

  std::unique_ptr<platform::HotkeyRegistration> registration_;
  std::unique_ptr<platform::KeyboardHook> listener_;
};

}  // namespace nalfor::hotkey
