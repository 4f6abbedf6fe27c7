#pragma once
// Global shortcuts: the text notation ("<alt>+<space>") with its parser and
// display form, and HotkeyManager, which makes one shortcut live for the whole
// desktop and reports each press as the event "toggle".
//
// The constants carry the Win32 names; include this header before <windows.h>
// anywhere both are needed, since windows.h defines them as macros.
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
#include <thread>
#include <utility>

#include "platform/hotkey_registrar.h"
#include "platform/keyboard_hook.h"
#include "platform/keyboard_layout.h"

namespace nalfor::hotkey_manager {

// RegisterHotKey's modifier flags.
inline constexpr unsigned MOD_ALT = 1;
inline constexpr unsigned MOD_CONTROL = 2;
inline constexpr unsigned MOD_SHIFT = 4;
inline constexpr unsigned MOD_WIN = 8;
inline constexpr unsigned MOD_NOREPEAT = 0x4000;

inline constexpr unsigned WM_HOTKEY = 0x0312;
inline constexpr unsigned WM_QUIT = 0x0012;
inline constexpr unsigned long ERROR_HOTKEY_ALREADY_REGISTERED = 1409;
inline constexpr unsigned long ERROR_REQUIRES_INTERACTIVE_WINDOWSTATION = 1459;

inline constexpr std::string_view DEFAULT_HOTKEY = "<alt>+<space>";

// Modifier names and their flags.
extern const std::map<std::string, unsigned, std::less<>> MOD_BY_NAME;
// Key names and their virtual-key codes, "f1" to "f24" included.
extern const std::map<std::string, unsigned, std::less<>> VK_BY_NAME;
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

// (modifier mask, virtual-key code) of a combination; single characters are
// mapped through the given keyboard layout. Throws HotkeyError.
std::pair<unsigned, unsigned> parse_hotkey(std::optional<std::string_view> hotkey,
                                           const platform::KeyboardLayout& layout);
// The same with the calling thread's keyboard layout.
std::pair<unsigned, unsigned> parse_hotkey(std::optional<std::string_view> hotkey);

// Readable form, e.g. "Ctrl + Alt + Space". Never fails, checks nothing.
std::string describe_hotkey(std::optional<std::string_view> hotkey);

}  // namespace nalfor::hotkey_manager

namespace nalfor {

class HotkeyManager {
 public:
  // The backend names: a registration, or the fallback keyboard hook.
  static constexpr std::string_view WIN32_BACKEND = "win32";
  static constexpr std::string_view LISTENER_BACKEND = "keyhook";

  using Callback = std::function<void(const std::string& event)>;
  using PlainCallback = std::function<void()>;

  // The system facilities, replaceable in tests, and the two waits.
  struct Seams {
    std::shared_ptr<platform::HotkeyRegistrar> registrar;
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

  // Readable from any thread.
  std::optional<std::string> backend() const;
  std::optional<std::string> active_hotkey() const;
  std::optional<std::string> last_error() const;
  std::optional<unsigned long> last_error_code() const;

  void _emit(const std::string& event);
  bool _start_win32(unsigned mods, unsigned vk);
  bool _start_listener(const std::string& combo);

 private:
  struct Attempt;
  static void _registration_loop(std::shared_ptr<Attempt> attempt,
                                 std::shared_ptr<platform::HotkeyRegistrar> registrar,
                                 std::shared_ptr<const Callback> callback, unsigned mods, unsigned vk);
  static void _emit_to(const Callback& callback, const std::string& event);
  void _set_error(std::optional<std::string> text);

  std::shared_ptr<const Callback> _callback;
  std::string _hotkey_str;
  Seams _seams;

  mutable std::mutex _state;  // guards the fields that other threads read
  std::optional<std::string> _backend;
  std::optional<std::string> _active_hotkey;
  std::optional<std::string> _last_error;
  std::optional<unsigned long> _last_error_code;

  std::thread _thread;
  std::shared_ptr<Attempt> _attempt;  // of the live registration thread
  std::optional<unsigned long> _thread_id;
  std::unique_ptr<platform::KeyboardHook> _listener;
};

}  // namespace nalfor
