// NalforApp's tray choices: the speech model (prepared in the background and
// switched to once ready), the shortcut's mode, how text is inserted, the
// vocabulary dialog and the settings file for replacements.
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <utility>

#include "base/log.h"
#include "base/utf8.h"
#include "core/app.h"
#include "platform/environment.h"
#include "speech/model_download.h"
#include "speech/model_names.h"
#include "speech/model_sizes.h"
#include "speech/transcriber.h"
#include "storage/model_choice.h"
#include "storage/paths.h"
#include "storage/settings.h"

namespace nalfor {

// Builds the manager that prepares a speech model. Without a chosen name its lookup goes straight
// to the settings record and readiness leads to _on_model_ready. With one, the key "model" is
// answered from the captured name and readiness leads to switch_to_chosen_model. The callbacks
// hold this and a raw pointer to the record, so a manager must not outlive either.
std::unique_ptr<ModelManager> NalforApp::make_model_manager(const std::optional<std::string>& chosen) {
  SettingsRecord* record = config_.get();
  auto toast = [this](const std::string& title, const std::string& message, const std::string& urgency) {
    _ui_call([this](const std::string& t, const std::string& m, const std::string& u) { _toast(t, m, u); }, title,
             message, urgency.empty() ? std::string("normal") : urgency);
  };
  if (!chosen) {
    return std::make_unique<ModelManager>([record](std::string_view key) { return record->find(key); },
                                          [this](const std::string& text) { _update_tray_status(text); }, toast,
                                          [this] { _ui_call([this] { _on_model_ready(); }); }, model_services_);
  }
  // A chosen model: its progress shows only while no dictation is under way,
  // so that the status line keeps saying what the cycle does.
  return std::make_unique<ModelManager>(
      [record, chosen](std::string_view key) -> std::optional<nlohmann::ordered_json> {
        // Answered from the captured name, so this preparation keeps to its model even if the
        // stored setting changes meanwhile.
        if (key == "model") return nlohmann::ordered_json(*chosen);
        return record->find(key);
      },
      [this](const std::string& text) {
        _ui_call(
            [this](const std::string& t) {
              // The state is tested inside the GUI call, at the moment of showing the text, not
              // when the manager sent it.
              if (state_ == STATE_IDLE) _set_menu_status(t);
            },
            text);
      },
      toast, [this, chosen] { _ui_call([this](const std::string& c) { switch_to_chosen_model(c); }, *chosen); },
      model_services_);
}

// Returns a copy under the mutex, because the transcription worker asks for the name while the GUI
// thread may be replacing it.
std::optional<std::string> NalforApp::active_model() const {
  std::lock_guard lock(active_model_mutex_);
  return active_model_;
}

std::vector<platform::MenuItem> NalforApp::model_items() {
  tray_menu::ModelMenuState state;
  std::optional<nlohmann::ordered_json> setting = config_->find("model");
  // A missing setting, or one that is not text, counts as automatic.
  state.setting = setting && setting->is_string() ? setting->get<std::string>() : std::string(settings::AUTO_MODEL);
  // Padding and letter case are forgiven for the automatic setting only, so that it compares equal
  // to AUTO_MODEL; other names stay as written.
  if (base::ascii_lower(base::trim(state.setting)) == settings::AUTO_MODEL) state.setting = settings::AUTO_MODEL;
  state.automatic = settings::resolve_model(settings::AUTO_MODEL);
  const std::filesystem::path models_dir =
      model_services_.models_dir.empty() ? paths::MODELS_DIR() : model_services_.models_dir;
  for (const std::string& name : tray_menu::offered_models()) {
    state.options.push_back({name, model_manager::approx_size_mb(name), model_download::is_present(name, models_dir)});
  }
  return tray_menu::model_items(state, [this](std::string name) {
    _ui_call([this](const std::string& n) { select_model(n); }, std::move(name));
  });
}

// Stores the choice at once but leaves model_manager_ and active_model_ alone until the new model
// is ready. With A in use, choosing B starts a second manager; choosing A again before B is ready
// just drops that manager.
void NalforApp::select_model(const std::string& setting) {
  // Picking the entry already stored must not restart a preparation that is under way.
  if (config_->get("model") == nlohmann::ordered_json(setting)) return;
  config_->set("model", setting);
  config_->save();
  _refresh_tray_menu();
  if (active_model() == setting) {
    chosen_model_manager_.reset();  // back to the model in use: nothing to prepare
    return;
  }
  // Dictation keeps the current model until this one is ready.
  chosen_model_manager_ = make_model_manager(setting);
  // Started only after it is stored in the member: switch_to_chosen_model gives up when that
  // member is empty.
  chosen_model_manager_->start();
}

void NalforApp::switch_to_chosen_model(const std::string& setting) {
  // The readiness call may have been queued before the user chose something else. If B became
  // ready but A was picked meanwhile, the manager is gone or the stored setting differs, and the
  // late call is dropped.
  if (!chosen_model_manager_ || config_->get("model") != nlohmann::ordered_json(setting)) return;
  // Destroys the former manager and leaves chosen_model_manager_ empty, so a second call for the
  // same model stops at the check above.
  model_manager_ = std::move(chosen_model_manager_);
  {
    std::lock_guard lock(active_model_mutex_);
    // A transcription that has already copied its request finishes with the old name; the next
    // request gets this one.
    active_model_ = setting;
  }
  // The setting may be the automatic one, so it is resolved to a real model before the engine's
  // name is looked up.
  const std::string name = transcriber::_to_engine_model_name(settings::resolve_model(setting));
  transcriber::release_models_except(name);  // the old model's memory goes back
  base::log_line("Nalfor model: now using '" + name + "'");
  _toast("Nalfor speech model", "Now using the " + name + " model.", "normal", "model-switched", 2.0);
  if (state_ == STATE_IDLE) _update_tray_status("Nalfor - Idle");
  _refresh_tray_menu();
}

// The fallbacks here, "clipboard" and restoring on, are the ones _do_transcribe uses when it
// inserts text. Keep them equal, or the menu shows something other than what happens.
std::vector<platform::MenuItem> NalforApp::insertion_items() {
  std::optional<nlohmann::ordered_json> restore = config_->find("restore_clipboard");
  return tray_menu::insertion_items(
      text_inserter::insertion_mode(config_->get_string("insertion_mode", "clipboard")),
      restore ? settings::truthy(*restore) : true,
      [this](text_inserter::InsertionMode mode) {
        _ui_call([this](text_inserter::InsertionMode m) { select_insertion_mode(m); }, mode);
      },
      [this] { _ui_call([this] { toggle_restore_clipboard(); }); });
}

void NalforApp::select_insertion_mode(text_inserter::InsertionMode mode) {
  // Compares the parsed modes rather than the stored text, so choosing the mode that a missing key
  // already stands for writes nothing.
  if (text_inserter::insertion_mode(config_->get_string("insertion_mode", "clipboard")) == mode) return;
  config_->set("insertion_mode", std::string(text_inserter::setting_value(mode)));
  config_->save();
  _refresh_tray_menu();
}

void NalforApp::toggle_restore_clipboard() {
  std::optional<nlohmann::ordered_json> restore = config_->find("restore_clipboard");
  // A missing key counts as on, so the first toggle stores false.
  config_->set("restore_clipboard", !(restore ? settings::truthy(*restore) : true));
  config_->save();
  _refresh_tray_menu();
}

std::vector<platform::MenuItem> NalforApp::shortcut_items() {
  using hotkey_manager::HotkeyMode;
  std::optional<nlohmann::ordered_json> mode = config_->find("hotkey_mode");
  return tray_menu::shortcut_items(
      hotkey_manager::hotkey_mode_from_setting(
          mode && mode->is_string() ? std::optional<std::string_view>(mode->get_ref<const std::string&>())
                                    : std::nullopt),
      [this](HotkeyMode m) { _ui_call([this](HotkeyMode chosen) { select_shortcut_mode(chosen); }, m); },
      [this] { _ui_call([this] { change_shortcut(); }); });
}

void NalforApp::select_shortcut_mode(hotkey_manager::HotkeyMode mode) {
  std::optional<nlohmann::ordered_json> stored = config_->find("hotkey_mode");
  const std::string value(hotkey_manager::hotkey_mode_name(mode));
  // An empty optional never equals a value, so a missing key goes on to the next check.
  if (stored == nlohmann::ordered_json(value)) return;
  // The default stays out of files that never had the key.
  if (!stored && mode == hotkey_manager::HotkeyMode::toggle) return;
  // Storing is enough: _on_hotkey looks the mode up at each press, so the hotkey need not be
  // registered again.
  config_->set("hotkey_mode", value);
  config_->save();
  _refresh_tray_menu();
}

void NalforApp::change_shortcut() {
  platform::ShortcutDialog dialog;
  dialog.title = "Nalfor shortcut";
  dialog.prompt = "Press the keys of the new shortcut, then Save.";
  // A stored shortcut that cannot be parsed must not stop the dialog from opening, since the
  // dialog is where it can be replaced.
  try {
    std::optional<std::string> active = hotkey_->active_hotkey();
    dialog.chord =
        hotkey_manager::parse_hotkey(active ? *active : config_->get_string("hotkey", hotkey_manager::DEFAULT_HOTKEY));
  } catch (const std::exception&) {
    // The control starts empty.
  }
  dialogs_->capture_shortcut(std::move(dialog), [this](platform::Chord chord) -> std::optional<std::string> {
    std::optional<std::string> notation = hotkey_manager::hotkey_notation(chord);
    if (!notation) return std::string("That key can't be part of a shortcut. Choose another.");
    // The dialog's thread waits for the GUI thread's answer, but never past quit.
    auto answer = std::make_shared<std::promise<std::optional<std::string>>>();
    // The promise is shared with the queued call: if this side gives up while quitting, a call
    // that still runs has a live promise to fill.
    std::future<std::optional<std::string>> answered = answer->get_future();
    _ui_call([this, answer, n = *notation] { answer->set_value(apply_shortcut(n)); });
    // Waiting in slices of 50 ms lets this thread notice dialogs_closing_ even when no answer
    // comes.
    while (answered.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
      if (dialogs_closing_) return std::string("Nalfor is quitting.");
    }
    try {
      return answered.get();
    } catch (const std::exception& error) {
      return std::string(error.what());
    }
  });
}

// Returns the reason when the shortcut is refused, or nothing on success. The hotkey manager goes
// first, so a refusal leaves the settings untouched. A failed save is only logged, because by then
// the new shortcut is already in force.
std::optional<std::string> NalforApp::apply_shortcut(const std::string& notation) {
  if (std::optional<std::string> refused = hotkey_->change_hotkey(notation)) return refused;
  // A successful change also turns on a hotkey that could not start earlier. The previous value
  // tells whether the "tray control" status has to be replaced below.
  const bool was_enabled = hotkey_enabled_.exchange(true);
  config_->set("hotkey", notation);
  try {
    config_->save();
  } catch (const std::exception& error) {
    base::log_line(std::string("Nalfor: could not save settings: ") + error.what());
  }
  base::log_line("Nalfor hotkey enabled (" + notation + ") via " + hotkey_->backend().value_or(""));
  if (!was_enabled && state_ == STATE_IDLE) _update_tray_status("Nalfor - Idle");
  _toast("Nalfor shortcut", "Press " + hotkey_manager::describe_hotkey(notation) + " to dictate.", "normal",
         "hotkey-changed", 2.0);
  _refresh_tray_menu();
  return std::nullopt;
}

void NalforApp::edit_vocabulary() {
  platform::TextDialog dialog;
  dialog.title = "Nalfor vocabulary";
  dialog.prompt = "Names, jargon and spellings Nalfor should expect, as you would write them:";
  dialog.text = config_->get_string("vocabulary");
  dialogs_->edit_text(std::move(dialog), [this](std::string text) {
    _ui_call(
        [this](const std::string& t) {
          std::optional<nlohmann::ordered_json> stored = config_->find("vocabulary");
          if (!stored && t.empty()) return;  // nothing written for nothing said
          // Unchanged text causes no write and no toast. Clearing a stored vocabulary is a change:
          // it is saved as empty text.
          if (stored == nlohmann::ordered_json(t)) return;
          config_->set("vocabulary", t);
          config_->save();
          _toast("Nalfor vocabulary", t.empty() ? "No vocabulary." : "Used from the next dictation.", "normal",
                 "vocabulary-saved", 2.0);
        },
        std::move(text));
  });
}

void NalforApp::edit_replacements() {
  // The file shows the key to fill in, even before the first replacement.
  if (!config_->find("replacements")) {
    config_->set("replacements", nlohmann::ordered_json::array());
    config_->save();
  }
  // Edits made there are picked up by close_recording, which reloads an edited settings file at
  // the end of each recording.
  if (!shell_->edit_file(config_->file()))
    _toast("Nalfor", "Could not open " + platform::path_to_utf8(config_->file()) + ".", "normal",
           "replacements-open-failed", 2.0);
}

}  // namespace nalfor
