#include "hotkey/hotkey_manager.h"

#include <exception>
#include <vector>

#include "base/log.h"

namespace nalfor {

using namespace hotkey_manager;

HotkeyManager::Seams HotkeyManager::Seams::system() {
  Seams seams;
  seams.hotkeys = platform::make_system_hotkey_service();
  seams.listener = platform::make_system_keyboard_hook();
  seams.layout = platform::make_system_keyboard_layout();
  return seams;
}

HotkeyManager::HotkeyManager(Callback callback, std::optional<std::string> hotkey, Seams seams)
    : _callback(std::make_shared<const Callback>(std::move(callback))),
      _hotkey_str(hotkey && !hotkey->empty() ? *hotkey : std::string(DEFAULT_HOTKEY)),
      _seams(std::move(seams)) {}

// A callback without parameters hears only the presses.
HotkeyManager::HotkeyManager(PlainCallback callback, std::optional<std::string> hotkey, Seams seams)
    : HotkeyManager(callback ? Callback([callback](hotkey_manager::HotkeyEvent event) {
                      if (event == hotkey_manager::HotkeyEvent::press) callback();
                    })
                             : Callback(),
                    std::move(hotkey), std::move(seams)) {}

HotkeyManager::~HotkeyManager() { stop(); }

std::optional<std::string> HotkeyManager::backend() const {
  std::lock_guard lock(_state);
  return _backend;
}

std::optional<std::string> HotkeyManager::active_hotkey() const {
  std::lock_guard lock(_state);
  return _active_hotkey;
}

std::optional<std::string> HotkeyManager::last_error() const {
  std::lock_guard lock(_state);
  return _last_error;
}

std::optional<unsigned long> HotkeyManager::last_error_code() const {
  std::lock_guard lock(_state);
  return _last_error_code;
}

void HotkeyManager::_set_error(std::optional<std::string> text) {
  std::lock_guard lock(_state);
  _last_error = std::move(text);
}

void HotkeyManager::emit(hotkey_manager::HotkeyEvent event) {
  if (*_callback) (*_callback)(event);
}

platform::HotkeyActions HotkeyManager::_actions() const {
  // The actions run on the registration's or the listener's thread and may
  // outlive this manager there, so they hold only the callback. A failing
  // callback is logged, then ends the registration's loop.
  auto emit = [callback = _callback](hotkey_manager::HotkeyEvent event) {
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
  return platform::HotkeyActions{emit(hotkey_manager::HotkeyEvent::press), emit(hotkey_manager::HotkeyEvent::release)};
}

std::unique_ptr<platform::HotkeyRegistration> HotkeyManager::_register(const platform::Chord& chord) const {
  return _seams.hotkeys->register_hotkey(chord, _actions(), _seams.verdict_timeout);
}

std::string HotkeyManager::_refusal_text(const platform::HotkeyRefused& refusal) {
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
  return "RegisterHotKey failed (error " +
         (refusal.system_code() ? std::to_string(*refusal.system_code()) : std::string("unknown")) + ")";
}

bool HotkeyManager::start() {
  if (backend()) return true;

  std::vector<std::string> candidates{_hotkey_str};
  for (std::string_view fallback : FALLBACK_HOTKEYS)
    if (fallback != _hotkey_str) candidates.emplace_back(fallback);

  std::string errors;
  auto note = [&errors](const std::string& combo, const std::string& error) {
    if (!errors.empty()) errors += "; ";
    errors += combo + ": " + error;
  };
  for (const std::string& combo : candidates) {
    platform::Chord chord;
    try {
      chord = parse_hotkey(combo, *_seams.layout);
    } catch (const HotkeyError& e) {
      note(combo, e.what());
      continue;
    }
    if (_start_win32(chord)) {
      std::lock_guard lock(_state);
      _backend = std::string(WIN32_BACKEND);
      _active_hotkey = combo;
      _last_error.reset();
      return true;
    }
    note(combo, last_error().value_or(std::string()));
  }

  if (_start_listener(_hotkey_str)) {
    std::lock_guard lock(_state);
    _backend = std::string(LISTENER_BACKEND);
    _active_hotkey = _hotkey_str;
    _last_error.reset();
    return true;
  }
  _set_error(errors);
  return false;
}

bool HotkeyManager::_start_win32(const platform::Chord& chord) {
  try {
    _registration = _register(chord);
    return true;
  } catch (const platform::HotkeyRefused& refusal) {
    std::lock_guard lock(_state);
    _last_error_code = refusal.system_code();
    _last_error = _refusal_text(refusal);
    return false;
  }
}

bool HotkeyManager::_start_listener(const std::string& combo) {
  if (!_seams.listener || !_seams.listener->available()) {
    _set_error(std::string(LISTENER_BACKEND) + " is not installed");
    return false;
  }
  try {
    // The listener goes on after a failing callback: the failure is only logged.
    platform::HotkeyActions actions = _actions();
    _listener = _seams.listener->create(parse_hotkey(combo, *_seams.layout), std::move(actions));
    _listener->start();
  } catch (const std::exception& e) {
    _set_error(e.what());
    _listener.reset();
    return false;
  }
  base::log_line("Nalfor: hotkey via " + std::string(LISTENER_BACKEND) + " fallback (key not suppressed)");
  return true;
}

std::optional<std::string> HotkeyManager::change_hotkey(const std::string& hotkey) {
  platform::Chord chord;
  try {
    chord = parse_hotkey(hotkey, *_seams.layout);
  } catch (const HotkeyError& e) {
    return "This shortcut can't be used (" + std::string(e.what()) + ").";
  }
  const std::optional<std::string> live = active_hotkey();
  bool same_chord = false;
  if (_registration && live) {
    try {
      same_chord = parse_hotkey(*live, *_seams.layout) == chord;
    } catch (const HotkeyError&) {
    }
  }
  if (!same_chord) {
    // The new chord is registered before the old one goes, so that a refusal
    // leaves the user with a working shortcut.
    std::unique_ptr<platform::HotkeyRegistration> registration;
    try {
      registration = _register(chord);
    } catch (const platform::HotkeyRefused& refusal) {
      const std::string shown = describe_hotkey(hotkey);
      if (refusal.reason() == platform::RefusalReason::taken)
        return shown + " is taken by another app. Choose another shortcut.";
      return shown + " can't be used (" + _refusal_text(refusal) + ").";
    }
    if (_registration) _registration->end(_seams.stop_timeout);
    if (_listener) {
      try {
        _listener->stop();
      } catch (...) {
        // Stopping never fails.
      }
      _listener.reset();
    }
    _registration = std::move(registration);
  }
  _hotkey_str = hotkey;
  std::lock_guard lock(_state);
  _backend = std::string(WIN32_BACKEND);
  _active_hotkey = hotkey;
  _last_error.reset();
  return std::nullopt;
}

void HotkeyManager::stop() {
  if (_registration) {
    _registration->end(_seams.stop_timeout);
    _registration.reset();
  }
  if (_listener) {
    try {
      _listener->stop();
    } catch (...) {
      // Stopping never fails.
    }
    _listener.reset();
  }
  std::lock_guard lock(_state);
  _backend.reset();
}

}  // namespace nalfor
