/*
 * Keeps one global shortcut alive, either as a system registration or, when no candidate can be
 * registered, through a keyboard listener. start tries the configured shortcut and then the
 * fallbacks, change_hotkey swaps the live one, and stop ends whatever is running. The texts that
 * other threads read are guarded by state_mutex_; registration_, listener_ and hotkey_str_ are
 * not, so start, change_hotkey and stop must not run at the same time.
 */
#include "hotkey/hotkey_manager.h"

#include <exception>
#include <vector>

#include "base/log.h"

namespace nalfor::hotkey {

HotkeyManager::Seams HotkeyManager::Seams::system() {
  Seams seams;
  seams.hotkeys = platform::make_system_hotkey_service();
  seams.listener = platform::make_system_keyboard_hook();
  seams.layout = platform::make_system_keyboard_layout();
  return seams;
}

// An absent or empty shortcut becomes DEFAULT_HOTKEY. The callback is held by shared pointer so
// that the actions from make_actions can keep it alive on their own.
HotkeyManager::HotkeyManager(Callback callback, std::optional<std::string> hotkey, Seams seams)
    : callback_(std::make_shared<const Callback>(std::move(callback))),
      hotkey_str_(hotkey && !hotkey->empty() ? *hotkey : std::string(DEFAULT_HOTKEY)),
      seams_(std::move(seams)) {}

// A callback without parameters hears only the presses.
HotkeyManager::HotkeyManager(PlainCallback callback, std::optional<std::string> hotkey, Seams seams)
    : HotkeyManager(callback ? Callback([callback](HotkeyEvent event) {
                      // Only a non-empty callback is wrapped. A wrapped empty one would test as
                      // set and throw std::bad_function_call on the first press.
                      if (event == HotkeyEvent::press) callback();
                    })
                             : Callback(),
                    std::move(hotkey), std::move(seams)) {}

HotkeyManager::~HotkeyManager() { stop(); }

std::optional<std::string> HotkeyManager::backend() const {
  std::lock_guard lock(state_mutex_);
  return backend_;
}

std::optional<std::string> HotkeyManager::active_hotkey() const {
  std::lock_guard lock(state_mutex_);
  return active_hotkey_;
}

std::optional<std::string> HotkeyManager::last_error() const {
  std::lock_guard lock(state_mutex_);
  return last_error_;
}

std::optional<unsigned long> HotkeyManager::last_error_code() const {
  std::lock_guard lock(state_mutex_);
  return last_error_code_;
}

// Changes the text only; last_error_code_ is written by start_win32.
void HotkeyManager::set_error(std::optional<std::string> text) {
  std::lock_guard lock(state_mutex_);
  last_error_ = std::move(text);
}

void HotkeyManager::emit(HotkeyEvent event) {
  if (*callback_) (*callback_)(event);
}

platform::HotkeyActions HotkeyManager::make_actions() const {
  // The actions run on the registration's or the listener's thread and may
  // outlive this manager there, so they hold only the callback. A failing
  // callback is logged, then ends the registration's loop.
  auto emit = [callback = callback_](HotkeyEvent event) {
    return [callback, event] {
      try {
        if (*callback) (*callback)(event);
      } catch (const std::exception& e) {
        base::log_line(std::string("Nalfor: hotkey handler failed: ") + e.what());
        throw;
      } catch (...) {
        base::log_line("Nalfor: hotkey handler failed");
        throw;
      }
    };
  };
  return platform::HotkeyActions{emit(HotkeyEvent::press), emit(HotkeyEvent::release)};
}

// A refusal arrives as platform::HotkeyRefused: start_win32 stores it as an error, and
// change_hotkey turns it into a sentence for the user.
std::unique_ptr<platform::HotkeyRegistration> HotkeyManager::register_chord(const platform::Chord& chord) const {
  return seams_.hotkeys->register_hotkey(chord, make_actions(), seams_.verdict_timeout);
}

std::string HotkeyManager::refusal_text(const platform::HotkeyRefused& refusal) {
  switch (refusal.reason()) {
    case platform::RefusalReason::taken:
      return "already registered by another app";
    case platform::RefusalReason::no_interactive_desktop:
      return "no interactive desktop (session 0 / service context)";
    case platform::RefusalReason::no_answer:
      return "RegisterHotKey failed (error timeout)";
    case platform::RefusalReason::other:
      break;
  }
  // Reached for RefusalReason::other: system code 87 gives "RegisterHotKey failed (error 87)", and
  // no code gives "(error unknown)".
  return "RegisterHotKey failed (error " +
         (refusal.system_code() ? std::to_string(*refusal.system_code()) : std::string("unknown")) + ")";
}

bool HotkeyManager::start() {
  // A set backend_ means a shortcut is already running; a second start would replace its
  // registration.
  if (backend()) return true;

  std::vector<std::string> candidates{hotkey_str_};
  // A fallback equal to the configured shortcut is left out, so it is not tried and reported
  // twice.
  for (std::string_view fallback : FALLBACK_HOTKEYS)
    if (fallback != hotkey_str_) candidates.emplace_back(fallback);

  std::string errors;
  // Collects the failures in one text, such as "A: already registered by another app; B:
  // RegisterHotKey failed (error 87)".
  auto note = [&errors](const std::string& combo, const std::string& error) {
    if (!errors.empty()) errors += "; ";
    errors += combo + ": " + error;
  };
  for (const std::string& combo : candidates) {
    platform::Chord chord;
    try {
      chord = parse_hotkey(combo, *seams_.layout);
    } catch (const HotkeyError& e) {
      note(combo, e.what());
      continue;
    }
    if (start_win32(chord)) {
      std::lock_guard lock(state_mutex_);
      backend_ = std::string(WIN32_BACKEND);
      // The live shortcut may be a fallback, while hotkey_str_ keeps the configured one. Callers
      // that name the shortcut to the user therefore need active_hotkey().
      active_hotkey_ = combo;
      // Clears the text that a refused earlier candidate may have left.
      last_error_.reset();
      return true;
    }
    note(combo, last_error().value_or(std::string()));
  }

  // The listener comes last and takes only the configured shortcut: it does not suppress the key,
  // so the focused app receives it as well.
  if (start_listener(hotkey_str_)) {
    std::lock_guard lock(state_mutex_);
    backend_ = std::string(LISTENER_BACKEND);
    active_hotkey_ = hotkey_str_;
    last_error_.reset();
    return true;
  }
  set_error(errors);
  return false;
}

bool HotkeyManager::start_win32(const platform::Chord& chord) {
  try {
    // No lock is held during the registration, so other threads can read the state meanwhile. On a
    // refusal registration_ is not assigned.
    registration_ = register_chord(chord);
    return true;
  } catch (const platform::HotkeyRefused& refusal) {
    std::lock_guard lock(state_mutex_);
    last_error_code_ = refusal.system_code();
    last_error_ = refusal_text(refusal);
    return false;
  }
}

bool HotkeyManager::start_listener(const std::string& combo) {
  if (!seams_.listener || !seams_.listener->available()) {
    set_error(std::string(LISTENER_BACKEND) + " is not installed");
    return false;
  }
  try {
    // The listener goes on after a failing callback: the failure is only logged.
    platform::HotkeyActions actions = make_actions();
    listener_ = seams_.listener->create(parse_hotkey(combo, *seams_.layout), std::move(actions));
    listener_->start();
  } catch (const std::exception& e) {
    set_error(e.what());
    // Drops a listener that was created but failed to start, so that stop does not try to stop it.
    listener_.reset();
    return false;
  }
  base::log_line("Nalfor: hotkey via " + std::string(LISTENER_BACKEND) + " fallback (key not suppressed)");
  return true;
}

// Returns nullopt on success, or a sentence for the user. Until the new chord is registered
// nothing is changed, so a refusal leaves the old shortcut and its state as they were.
std::optional<std::string> HotkeyManager::change_hotkey(const std::string& hotkey) {
  platform::Chord chord;
  try {
    chord = parse_hotkey(hotkey, *seams_.layout);
  } catch (const HotkeyError& e) {
    return "This shortcut can't be used (" + std::string(e.what()) + ").";
  }
  const std::optional<std::string> live = active_hotkey();
  bool same_chord = false;
  // Only a system registration counts as the same chord. If the listener serves it, registering is
  // tried again, and on success the listener is replaced.
  if (registration_ && live) {
    try {
      // Chords are compared, not their notation, because two spellings can mean the same keys.
      // Registering those again would collide with our own registration and look taken.
      same_chord = parse_hotkey(*live, *seams_.layout) == chord;
    } catch (const HotkeyError&) {
    }
  }
  if (!same_chord) {
    // The new chord is registered before the old one goes, so that a refusal
    // leaves the user with a working shortcut.
    std::unique_ptr<platform::HotkeyRegistration> registration;
    try {
      registration = register_chord(chord);
    } catch (const platform::HotkeyRefused& refusal) {
      const std::string shown = describe_hotkey(hotkey);
      if (refusal.reason() == platform::RefusalReason::taken)
        return shown + " is taken by another app. Choose another shortcut.";
      return shown + " can't be used (" + refusal_text(refusal) + ").";
    }
    if (registration_) registration_->end(seams_.stop_timeout);
    if (listener_) {
      try {
        listener_->stop();
      } catch (...) {
        // Stopping never fails.
      }
      listener_.reset();
    }
    registration_ = std::move(registration);
  }
  // Remembered as the configured shortcut, so a later stop and start begins with it.
  hotkey_str_ = hotkey;
  std::lock_guard lock(state_mutex_);
  backend_ = std::string(WIN32_BACKEND);
  active_hotkey_ = hotkey;
  last_error_.reset();
  return std::nullopt;
}

// May be called repeatedly, as the destructor does after an explicit stop; what has ended is
// already reset. Clearing backend_ lets start run again, while active_hotkey_ keeps its last
// value, which is why change_hotkey also checks registration_.
void HotkeyManager::stop() {
  if (registration_) {
    registration_->end(seams_.stop_timeout);
    registration_.reset();
  }
  if (listener_) {
    try {
      listener_->stop();
    } catch (...) {
      // Stopping never fails.
    }
    listener_.reset();
  }
  std::lock_guard lock(state_mutex_);
  backend_.reset();
}

}  // namespace nalfor::hotkey
