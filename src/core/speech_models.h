#pragma once
// The speech models of the application: the one dictation uses, and the one
// the user chose last while it is being prepared. Dictation switches to a
// chosen model only once it is ready. GUI thread unless said otherwise.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/gui_thread.h"
#include "core/notifier.h"
#include "core/status_line.h"
#include "hotkey/hotkey_manager.h"
#include "speech/model_manager.h"
#include "storage/settings_record.h"

namespace nalfor::core {

class SpeechModels {
 public:
  struct Parts {
    GuiThread& gui;
    Notifier& notifier;
    StatusLine& status;
    storage::SettingsRecord& settings;
    hotkey::HotkeyManager& hotkey;  // its shortcut is named in the "ready" notification
    speech::ModelManager::Services services;
    // GUI thread: no dictation is under way, so the status line may speak of models.
    std::function<bool()> dictation_idle;
  };

  explicit SpeechModels(Parts parts);
  SpeechModels(const SpeechModels&) = delete;
  SpeechModels& operator=(const SpeechModels&) = delete;

  // Starts preparing the model in use.
  void start();
  speech::ModelManager& in_use() { return *in_use_; }
  // Any thread: the "model" setting that dictation uses.
  std::optional<std::string> active_setting() const;
  // Saves the user's choice and prepares it in the background (nothing to
  // prepare when it is the model in use).
  void choose(const std::string& setting);
  // Where models are kept.
  std::filesystem::path models_dir() const;

 private:
  std::unique_ptr<speech::ModelManager> make_manager(const std::optional<std::string>& chosen);
  // The model in use is ready: the user hears how to dictate.
  void on_model_ready();
  // The model chosen last is ready: dictation switches to it.
  void switch_to_chosen(const std::string& setting);

  Parts parts_;
  std::unique_ptr<speech::ModelManager> in_use_;
  std::unique_ptr<speech::ModelManager> chosen_;  // preparing the model chosen last
  mutable std::mutex active_mutex_;
  std::optional<std::string> active_;
};

}  // namespace nalfor::core
