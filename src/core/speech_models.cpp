/*
 * Keeps one model manager for dictation and, after a new choice, a second one that prepares the
 * chosen model beside it. choose saves the setting and starts the second manager; its ready
 * callback is queued to the GUI thread, where switch_to_chosen moves it into the place of the
 * first. The manager pointers are used without a lock and so belong to the GUI thread, while
 * active_ has a mutex because other threads read it.
 */
#include "core/speech_models.h"

#include <utility>

#include "base/log.h"
#include "speech/model_names.h"
#include "speech/transcriber.h"
#include "storage/model_choice.h"
#include "storage/paths.h"

namespace nalfor::core {

SpeechModels::SpeechModels(Parts parts) : parts_(std::move(parts)) {
  // Dictation reads the model from here, so that a model chosen later is used only once it is ready.
  std::optional<nlohmann::ordered_json> model = parts_.settings.find("model");
  // A missing key counts as AUTO_MODEL; a value that is not a string leaves active_ empty.
  if (!model) {
    active_ = std::string(storage::AUTO_MODEL);
  } else if (model->is_string()) {
    active_ = model->get<std::string>();
  }
  in_use_ = make_manager(std::nullopt);
}

void SpeechModels::start() { in_use_->start(); }

std::optional<std::string> SpeechModels::active_setting() const {
  std::lock_guard lock(active_mutex_);
  return active_;
}

std::filesystem::path SpeechModels::models_dir() const {
  return parts_.services.models_dir.empty() ? storage::MODELS_DIR() : parts_.services.models_dir;
}

std::unique_ptr<speech::ModelManager> SpeechModels::make_manager(const std::optional<std::string>& chosen) {
  storage::SettingsRecord* record = &parts_.settings;
  GuiThread* gui = &parts_.gui;
  Notifier* notifier = &parts_.notifier;
  auto toast = [gui, notifier](const std::string& title, const std::string& message, platform::Urgency urgency) {
    // The strings are copied into the queued call, because the references may be gone by the time
    // the GUI thread runs it.
    gui->ui_call([notifier, title, message, urgency] { notifier->toast(title, message, urgency); });
  };
  if (!chosen) {
    return std::make_unique<speech::ModelManager>(
        [record](std::string_view key) { return record->find(key); },
        [this](const std::string& text) { parts_.status.update_tray_status(text); }, toast,
        [this] { parts_.gui.ui_call([this] { on_model_ready(); }); }, parts_.services);
  }
  // A chosen model: its progress shows only while no dictation is under way,
  // so that the status line keeps saying what the cycle does.
  return std::make_unique<speech::ModelManager>(
      [record, chosen](std::string_view key) -> std::optional<nlohmann::ordered_json> {
        // The manager is pinned to its own choice: if it was made for B and the setting later says
        // C, it still sees B. Other keys are read live.
        if (key == "model") return nlohmann::ordered_json(*chosen);
        return record->find(key);
      },
      [this](const std::string& text) {
        parts_.gui.ui_call(
            [this](const std::string& t) {
              // Idleness is asked when the queued call runs, not when the text was sent, since a
              // dictation may have begun in between.
              if (parts_.dictation_idle()) parts_.status.set_menu_status(t);
            },
            text);
      },
      toast, [this, chosen] { parts_.gui.ui_call([this](const std::string& c) { switch_to_chosen(c); }, *chosen); },
      parts_.services);
}

void SpeechModels::on_model_ready() {
  std::optional<std::string> active = parts_.hotkey.active_hotkey();
  std::string shown = active && !active->empty() ? *active : parts_.settings.get_string("hotkey", "");
  parts_.notifier.toast("Nalfor is ready", "Press " + hotkey::describe_hotkey(shown) + " to dictate into any app.",
                        platform::Urgency::normal, "model-ready", 60.0);
  parts_.status.refresh_tray_menu();
}

void SpeechModels::choose(const std::string& setting) {
  if (parts_.settings.get("model") == nlohmann::ordered_json(setting)) return;
  parts_.settings.set("model", setting);
  parts_.settings.save();
  parts_.status.refresh_tray_menu();
  if (active_setting() == setting) {
    chosen_.reset();  // back to the model in use: nothing to prepare
    return;
  }
  // Dictation keeps the current model until this one is ready.
  chosen_ = make_manager(setting);
  chosen_->start();
}

void SpeechModels::switch_to_chosen(const std::string& setting) {
  // A ready call may still be queued after another choice. With B chosen and then C, the call for
  // B finds C saved and does nothing; after a return to the model in use, chosen_ is empty.
  if (!chosen_ || parts_.settings.get("model") != nlohmann::ordered_json(setting)) return;
  // This destroys the old manager, so a reference taken earlier from in_use() must not be used
  // afterwards.
  in_use_ = std::move(chosen_);
  {
    std::lock_guard lock(active_mutex_);
    active_ = setting;
  }
  const std::string name = speech::to_engine_model_name(storage::resolve_model(setting));
  speech::release_models_except(name);  // the old model's memory goes back
  base::log_line("Nalfor model: now using '" + name + "'");
  parts_.notifier.toast("Nalfor speech model", "Now using the " + name + " model.", platform::Urgency::normal,
                        "model-switched", 2.0);
  if (parts_.dictation_idle()) parts_.status.update_tray_status("Nalfor - Idle");
  parts_.status.refresh_tray_menu();
}

}  // namespace nalfor::core
