#pragma once
// System-wide shortcuts that belong to this program: a chord is registered for
// the whole desktop, its key is kept from the window in the foreground, and its
// presses and releases run actions on a thread of the registration's own.
// Windows: RegisterHotKey on a thread with its own message loop.
#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/hotkey_chord.h"

namespace nalfor::platform {

// The name of each registration's thread, as debuggers show it.
inline constexpr std::string_view HOTKEY_THREAD_NAME = "nalfor-hotkey";

// Why a chord could not be registered.
enum class RefusalReason {
  taken,                   // another program owns the chord
  no_interactive_desktop,  // a service or session-0 context has no desktop to take keys from
  no_answer,               // the system gave no answer in the time allowed
  other,
};

// A refused registration. what() is the system's own account, for the log;
// system_code() its error number (none when it gave no answer).
class HotkeyRefused : public std::runtime_error {
 public:
  HotkeyRefused(RefusalReason reason, std::optional<unsigned long> system_code, const std::string& message)
      : std::runtime_error(message), reason_(reason), system_code_(system_code) {}
  RefusalReason reason() const { return reason_; }
  std::optional<unsigned long> system_code() const { return system_code_; }

 private:
  RefusalReason reason_;
  std::optional<unsigned long> system_code_;
};

// One live chord. Its thread ends when the registration ends, or earlier when
// an action throws (the chord is then given back at once).
class HotkeyRegistration {
 public:
  // Ends the registration if it still runs, waiting as end() does by default.
  virtual ~HotkeyRegistration() = default;
  // Gives the chord back and ends the thread, waiting for it at most `wait`; a
  // thread that does not end in time is left behind, holding nothing of the
  // caller's. Never fails; a second call does nothing.
  virtual void end(std::chrono::milliseconds wait) = 0;
};

class HotkeyService {
 public:
  virtual ~HotkeyService() = default;
  // Registers the chord on a new thread named HOTKEY_THREAD_NAME, which then runs
  // the actions (see HotkeyActions). Waits at most verdict_timeout for the
  // system's answer and throws HotkeyRefused when the chord is refused or no
  // answer came; a registration that succeeds after the wait is undone at once.
  virtual std::unique_ptr<HotkeyRegistration> register_hotkey(const Chord& chord, HotkeyActions actions,
                                                              std::chrono::milliseconds verdict_timeout) = 0;
};

std::shared_ptr<HotkeyService> make_system_hotkey_service();

}  // namespace nalfor::platform
