// The tray controller: the icon, its image and balloons, the main menu, start
// at sign-in and the log folder.
#include "core/tray_controller.h"

#include <stdexcept>
#include <string>
#include <utility>

#include "core/version.h"
#include "shell/tray_actions.h"
#include "shell/tray_menu.h"
#include "storage/languages.h"
#include "storage/paths.h"

namespace nalfor::core {

// Balloons of the tray icon for the notification routing; a refused balloon
// throws, so the routing falls back to the log.
class TrayController::Balloons : public BalloonTarget {
 public:
  // Only a reference is kept, so the icon must outlive each use of this object.
  explicit Balloons(platform::TrayIcon& icon) : icon_(icon) {}
  void show_balloon(std::string_view title, std::string_view message) override {
    if (!icon_.notify(std::string(title), std::string(message))) throw std::runtime_error("balloon refused");
  }

 private:
  platform::TrayIcon& icon_;
};

// The menu callback captures this and is called by the icon whenever it needs the rows, so the
// controller must stay at one address, which the deleted copy operations ensure. The balloons and
// the status line are connected last because both need the finished icon.
TrayController::TrayController(Parts parts) : parts_(std::move(parts)) {
  platform::MenuCallback menu = [this] { return menu_items(); };
  if (parts_.make_tray) {
    tray_ = parts_.make_tray("nalfor", load_tray_image(), "Nalfor", std::move(menu));
  } else {
    tray_ = platform::make_system_tray_icon("nalfor", load_tray_image(), "Nalfor", std::move(menu));
  }
  balloons_ = std::make_shared<Balloons>(*tray_);
  parts_.status.attach(tray_.get());
}

// The status line holds a raw pointer to the icon. It is cleared here, before the members are
// destroyed, so that a later status update finds no icon instead of a dead one.
TrayController::~TrayController() { parts_.status.attach(nullptr); }

void TrayController::start() {
  tray_->run_detached();
  set_tray_icon(balloons_);
}

void TrayController::stop() {
  // Set before the dialogs are closed, so that a shortcut dialog waiting for the GUI thread leaves
  // its loop at the next 50 ms step.
  dialogs_closing_ = true;
  try {
    parts_.dialogs->close_all();
  } catch (...) {
    // the icon still goes
  }
  tray_->stop();
}

platform::RgbaImage TrayController::load_tray_image() const {
  return shell::load_tray_image(parts_.icons_dir.empty() ? storage::resource_path({"icons"}) : parts_.icons_dir);
}

std::vector<platform::MenuItem> TrayController::menu_items() {
  shell::MainMenuState state;
  state.status_line = parts_.status.tray_status_label();
  std::optional<std::string> active = parts_.hotkey.active_hotkey();
  // The shortcut is named only while the cycle has it enabled and one is live; otherwise
  // state.hotkey keeps its default.
  if (parts_.cycle.hotkey_enabled() && active && !active->empty()) state.hotkey = hotkey::describe_hotkey(*active);
  state.language_name = storage::language_display_name(dictation_language());
  state.autostart_enabled = shell::autostart_enabled(*parts_.run_key);
  state.version = std::string(VERSION);

  // The lambdas below capture this reference by reference, which binds them to the GuiThread
  // object itself and not to the local name, so they stay valid after the return.
  GuiThread& gui = parts_.gui;
  shell::MainMenuActions actions;
  actions.toggle_recording = [this, &gui] { gui.ui_call([this] { parts_.cycle.toggle_recording(); }); };
  actions.toggle_autostart = [this, &gui] { gui.ui_call([this] { toggle_autostart(); }); };
  actions.open_log_folder = [this, &gui] { gui.ui_call([this] { open_log_folder(); }); };
  actions.quit = [this, &gui] { gui.ui_call([this] { parts_.quit(); }); };
  // The submenu builders are handed over unqueued because they only read; the rows they make queue
  // their own actions.
  actions.language_items = [this] { return language_items(); };
  actions.microphone_items = [this] { return microphone_items(); };
  actions.history_items = [this] { return history_items(); };
  actions.model_items = [this] { return model_items(); };
  actions.shortcut_items = [this] { return shortcut_items(); };
  actions.insertion_items = [this] { return insertion_items(); };
  actions.edit_vocabulary = [this, &gui] { gui.ui_call([this] { edit_vocabulary(); }); };
  actions.edit_replacements = [this, &gui] { gui.ui_call([this] { edit_replacements(); }); };
  return shell::main_menu_items(state, actions);
}

void TrayController::toggle_autostart() {
  parts_.notifier.toast(shell::toggle_autostart(
      *parts_.run_key, parts_.executable.empty() ? storage::executable_path() : parts_.executable));
  // The rebuilt menu reads the Run key again, so its row shows what was really written.
  parts_.status.refresh_tray_menu();
}

void TrayController::open_log_folder() { shell::open_log_folder(*parts_.shell, storage::LOG_DIR()); }

}  // namespace nalfor::core
