#include "hotkey/hotkey_manager.h"

#include <condition_variable>
#include <vector>

#include "base/log.h"

namespace nalfor {

using namespace hotkey_manager;

// What a registration thread and the thread that started it share. The
// registration thread may outlive the manager (a late or stuck answer), so it
// holds only this, the registrar and the callback.
struct HotkeyManager::Attempt {
  std::mutex mutex;
  std::condition_variable changed;
  bool answered = false;
  bool ok = false;
  bool abandoned = false;  // the starter stopped waiting
  bool ended = false;
  std::optional<unsigned long> error_code;
  unsigned long thread_id = 0;
};

HotkeyManager::Seams HotkeyManager::Seams::system() {
  Seams seams;
  seams.registrar = platform::make_system_hotkey_registrar();
  seams.listener = platform::make_system_keyboard_hook();
  seams.layout = platform::make_system_keyboard_layout();
  return seams;
}

HotkeyManager::HotkeyManager(Callback callback, std::optional<std::string> hotkey, Seams seams)
    : _callback(std::make_shared<const Callback>(std::move(callback))),
      _hotkey_str(hotkey && !hotkey->empty() ? *hotkey : std::string(DEFAULT_HOTKEY)),
      _seams(std::move(seams)) {}

HotkeyManager::HotkeyManager(PlainCallback callback, std::optional<std::string> hotkey, Seams seams)
    : HotkeyManager(callback ? Callback([callback](const std::string&) { callback(); }) : Callback(),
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

void HotkeyManager::_emit_to(const Callback& callback, const std::string& event) {
  if (callback) callback(event);
}

void HotkeyManager::_emit(const std::string& event) { _emit_to(*_callback, event); }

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
    std::pair<unsigned, unsigned> keys;
    try {
      keys = parse_hotkey(combo, *_seams.layout);
    } catch (const HotkeyError& e) {
      note(combo, e.what());
      continue;
    }
    if (_start_win32(keys.first, keys.second)) {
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

void HotkeyManager::_registration_loop(std::shared_ptr<Attempt> attempt,
                                       std::shared_ptr<platform::HotkeyRegistrar> registrar,
                                       std::shared_ptr<const Callback> callback, unsigned mods,
                                       unsigned vk) {
  registrar->name_current_thread("nalfor-hotkey");
  const unsigned long me = registrar->current_thread_id();
  {
    std::lock_guard lock(attempt->mutex);
    attempt->thread_id = me;
  }
  const std::optional<unsigned long> refused = registrar->register_hotkey(1, mods | MOD_NOREPEAT, vk);
  bool late = false;
  {
    std::lock_guard lock(attempt->mutex);
    if (refused) {
      attempt->error_code = refused;
      attempt->answered = true;
      attempt->ended = true;
      attempt->changed.notify_all();
      return;
    }
    if (attempt->abandoned) {
      late = true;
    } else {
      attempt->ok = true;
      attempt->answered = true;
      attempt->changed.notify_all();
    }
  }
  if (!late) {
    try {
      registrar->run_message_loop([&callback](unsigned message) {
        if (message == WM_HOTKEY) _emit_to(*callback, "toggle");
      });
    } catch (const std::exception& e) {
      base::log_line(std::string("Nalfor: hotkey handler failed: ") + e.what());
    } catch (...) {
      base::log_line("Nalfor: hotkey handler failed");
    }
  }
  // The starter gave up on a late answer: nothing may stay registered.
  registrar->unregister_hotkey(1);
  std::lock_guard lock(attempt->mutex);
  attempt->ended = true;
  attempt->changed.notify_all();
}

bool HotkeyManager::_start_win32(unsigned mods, unsigned vk) {
  auto attempt = std::make_shared<Attempt>();
  _thread = std::thread(&HotkeyManager::_registration_loop, attempt, _seams.registrar, _callback, mods, vk);

  std::unique_lock lock(attempt->mutex);
  const bool answered = attempt->changed.wait_for(lock, _seams.verdict_timeout, [&] { return attempt->answered; });
  if (answered && attempt->ok) {
    _thread_id = attempt->thread_id;
    _attempt = attempt;
    return true;
  }
  if (!answered) attempt->abandoned = true;
  const std::optional<unsigned long> code = answered ? attempt->error_code : std::nullopt;
  lock.unlock();

  // A refused attempt's thread has ended already; a silent one is left behind.
  if (answered)
    _thread.join();
  else
    _thread.detach();
  _thread_id.reset();

  std::string reason;
  if (code == ERROR_HOTKEY_ALREADY_REGISTERED)
    reason = "already registered by another app";
  else if (code == ERROR_REQUIRES_INTERACTIVE_WINDOWSTATION)
    reason = "no interactive desktop (session 0 / service context)";
  else if (code)
    reason = "RegisterHotKey failed (error " + std::to_string(*code) + ")";
  else
    reason = "RegisterHotKey failed (error timeout)";
  std::lock_guard state(_state);
  _last_error_code = code;
  _last_error = reason;
  return false;
}

bool HotkeyManager::_start_listener(const std::string& combo) {
  if (!_seams.listener || !_seams.listener->available()) {
    _set_error(std::string(LISTENER_BACKEND) + " is not installed");
    return false;
  }
  try {
    const auto [mods, vk] = parse_hotkey(combo, *_seams.layout);
    auto callback = _callback;
    _listener = _seams.listener->create(mods, vk, [callback] {
      try {
        _emit_to(*callback, "toggle");
      } catch (const std::exception& e) {
        base::log_line(std::string("Nalfor: hotkey handler failed: ") + e.what());
      } catch (...) {
        base::log_line("Nalfor: hotkey handler failed");
      }
    });
    _listener->start();
  } catch (const std::exception& e) {
    _set_error(e.what());
    _listener.reset();
    return false;
  }
  base::log_line("Nalfor: hotkey via " + std::string(LISTENER_BACKEND) + " fallback (key not suppressed)");
  return true;
}

void HotkeyManager::stop() {
  const std::optional<std::string> live = backend();
  if (live == WIN32_BACKEND && _thread_id) {
    _seams.registrar->post_quit(*_thread_id);
    if (_thread.joinable()) {
      bool ended = true;
      if (_attempt) {
        std::unique_lock lock(_attempt->mutex);
        ended = _attempt->changed.wait_for(lock, _seams.stop_timeout, [this] { return _attempt->ended; });
      }
      // A thread that does not end in time is left behind; it holds nothing of ours.
      if (ended)
        _thread.join();
      else
        _thread.detach();
    }
  } else if (live == LISTENER_BACKEND && _listener) {
    try {
      _listener->stop();
    } catch (...) {
      // Stopping never fails.
    }
  }
  if (_thread.joinable()) _thread.detach();
  _listener.reset();
  _attempt.reset();
  _thread_id.reset();
  std::lock_guard lock(_state);
  _backend.reset();
}

}  // namespace nalfor
