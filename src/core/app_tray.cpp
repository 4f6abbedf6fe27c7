// NalforApp's tray icon: its image, its main menu, balloons, start at sign-in
// and the log folder.
#include <stdexcept>
#include <string>

#include "core/app.h"
#include "core/notifications.h"
#include "core/version.h"
#include "shell/tray_actions.h"
#include "shell/tray_menu.h"
#include "storage/languages.h"
#include "storage/paths.h"

namespace nalfor {

// Balloons of the tray icon for the notification routing; a refused balloon
// throws, so the routing falls back to the log.
class NalforApp::TrayBalloons : public notifications::BalloonTarget {
 public:
  explicit TrayBalloons(platform::TrayIcon& icon) : icon_(icon) {}
  void show_balloon(std::string_view title, std::string_view message) override {
    if (!icon_.notify(std::string(title), std::string(message))) throw std::runtime_error("balloon refused");
  }

 private:
  // Held by reference: the icon must outlive each use of this object.
  platform::TrayIcon& icon_;
};

// A non-empty icons_dir_ takes precedence over the icons folder among the resources.
platform::RgbaImage NalforApp::_load_tray_image() const {
  return tray::_load_tray_image(icons_dir_.empty() ? paths::resource_path({"icons"}) : icons_dir_);
}

// A set tray_factory_ supplies the icon in place of the system one. The callback is moved in
// whichever single branch runs. The balloons come last because they bind to the icon that tray_
// then owns; replacing tray_ means making them again.
void NalforApp::_setup_tray() {
  platform::MenuCallback menu = [this] { return _menu_items(); };
  if (tray_factory_) {
    tray_ = tray_factory_("nalfor", _load_tray_image(), "Nalfor", std::move(menu));
  } else {
    tray_ = platform::make_system_tray_icon("nalfor", _load_tray_image(), "Nalfor", std::move(menu));
  }
  balloons_ = std::make_shared<TrayBalloons>(*tray_);
}

// Takes a fresh snapshot of the state at each call. The status line is read through its locking
// getter, since the GUI thread may be changing it meanwhile.
std::vector<platform::MenuItem> NalforApp::_menu_items() {
  tray_menu::MainMenuState state;
  state.status_line = tray_status_label();
  std::optional<std::string> active = hotkey_->active_hotkey();
  // The hotkey stays unset in the state unless it is enabled and has a non-empty name.
  if (hotkey_enabled_.load() && active && !active->empty()) state.hotkey = hotkey_manager::describe_hotkey(*active);
  state.language_name = languages::display_name(_dictation_language());
  state.autostart_enabled = _autostart_enabled();
  state.version = std::string(VERSION);

  tray_menu::MainMenuActions actions;
  // Actions go through _ui_call to reach the GUI thread, whereas the submenu builders further down
  // return their items directly and so cannot be queued.
  actions.toggle_recording = [this] { _ui_call([this] { _toggle_recording(); }); };
  actions.toggle_autostart = [this] { _ui_call([this] { _toggle_autostart(); }); };
  actions.open_log_folder = [this] { _ui_call([this] { _open_log_folder(); }); };
  actions.quit = [this] { _ui_call([this] { quit(); }); };
  actions.language_items = [this] { return _language_items(); };
  actions.microphone_items = [this] { return _microphone_items(); };
  actions.history_items = [this] { return _history_items(); };
  actions.model_items = [this] { return model_items(); };
  actions.shortcut_items = [this] { return shortcut_items(); };
  actions.insertion_items = [this] { return insertion_items(); };
  actions.edit_vocabulary = [this] { _ui_call([this] { edit_vocabulary(); }); };
  actions.edit_replacements = [this] { _ui_call([this] { edit_replacements(); }); };
  return tray_menu::main_menu_items(state, actions);
}

bool NalforApp::_autostart_enabled() { return tray::_autostart_enabled(*run_key_); }

// The outcome is reported through the notice, whose text and cooldown go to _toast unchanged.
void NalforApp::_toggle_autostart() {
  tray::Notice notice =
      tray::_toggle_autostart(*run_key_, executable_.empty() ? paths::executable_path() : executable_);
  // The view points into notice, which lives until the call returns. Without a key, _toast builds
  // one from title, message and urgency.
  _toast(notice.title, notice.message, notice.urgency,
         notice.dedupe_key ? std::optional<std::string_view>(*notice.dedupe_key) : std::nullopt, notice.cooldown_s);
  _refresh_tray_menu();
}

void NalforApp::_open_log_folder() { tray::_open_log_folder(*shell_, paths::LOG_DIR()); }

}  // namespace nalfor
