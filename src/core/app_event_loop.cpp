// NalforApp's GUI-thread machinery: the UI queue's drain, debug lines, toasts
// and the status line.
#include <exception>
#include <string>

#include "core/app.h"
#include "base/log.h"
#include "core/notifications.h"

namespace nalfor {

void NalforApp::_drain_ui_queue() {
  // A wake asked for before quit's own turn ends may still come: after quit
  // nothing more runs, as though the window were gone already.
  if (quitting_) return;
  for (int taken = 0; taken < DRAIN_MAX_CALLS; ++taken) {
    std::optional<UiQueue::Call> call = _ui_queue.try_pop();
    if (!call) break;
    try {
      (*call)();
    } catch (const std::exception& error) {
      base::log_line(std::string("Nalfor UI callback error: ") + error.what());
    } catch (...) {
      base::log_line("Nalfor UI callback error: unknown error");
    }
  }
  if (!quitting_ && _ui_queue.size() > 0) root_->wake();
}

void NalforApp::_debug(std::string_view message) const {
  if (!_debug_enabled) return;
  base::log_line("Nalfor debug: " + std::string(message));
}

void NalforApp::_toast(std::string_view title, std::string_view message, std::string_view urgency,
                       std::optional<std::string_view> dedupe_key, double cooldown_s) {
  std::string key;
  if (dedupe_key && !dedupe_key->empty()) {
    key = *dedupe_key;
  } else {
    key.append(title).append("|").append(message).append("|").append(urgency);
  }
  double now = _monotonic();
  auto last = _toast_last_sent.find(key);
  // A suppressed call leaves the stored time alone, so it doesn't extend the quiet period.
  if (last != _toast_last_sent.end() && now - last->second < cooldown_s) return;
  _toast_last_sent[key] = now;
  base::log_line("Nalfor toast: " + std::string(title) + " - " + std::string(message));
  notifications::show_toast(title, message, urgency);
}

void NalforApp::_update_tray_status(std::string label) {
  _ui_call([this](const std::string& text) { _set_menu_status(text); }, std::move(label));
}

void NalforApp::_set_menu_status(const std::string& label) {
  {
    std::lock_guard lock(_tray_status_mutex);
    _tray_status_label = label;
  }
  if (tray_) {
    try {
      tray_->set_title(label);
    } catch (...) {
      // the tooltip keeps its previous text
    }
  }
  _refresh_tray_menu();
}

std::string NalforApp::tray_status_label() const {
  std::lock_guard lock(_tray_status_mutex);
  return _tray_status_label;
}

void NalforApp::_refresh_tray_menu() {
  if (!tray_) return;
  try {
    tray_->update_menu();
  } catch (...) {
    // the menu shows its previous contents until the next rebuild
  }
}

}  // namespace nalfor
