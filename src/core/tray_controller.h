#pragma once
// The tray controller: the notification-area icon, its menus and what their
// rows do (language, microphone, recent transcriptions, speech model,
// shortcut, insertion, vocabulary, start at sign-in, the log folder). The
// menus are built on the tray's thread and only read; every action is queued
// for the GUI thread.
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/dictation_cycle.h"
#include "core/gui_thread.h"
#include "core/notifier.h"
#include "core/notifications.h"
#include "core/speech_models.h"
#include "core/status_line.h"
#include "hotkey/hotkey_manager.h"
#include "output/text_inserter.h"
#include "platform/dialogs.h"
#include "platform/rgba_image.h"
#include "platform/shell_launcher.h"
#include "platform/tray_icon.h"
#include "platform/user_registry_key.h"
#include "storage/settings_record.h"

namespace nalfor::audio {
class AudioBackend;
}  // namespace nalfor::audio

namespace nalfor::core {

class Recorder;

class TrayController {
 public:
  using TrayFactory = std::function<std::unique_ptr<platform::TrayIcon>(
      const std::string& name, platform::RgbaImage image, const std::string& title, platform::MenuCallback menu)>;

  struct Parts {
    GuiThread& gui;
    const DebugLog& debug;
    Notifier& notifier;
    StatusLine& status;
    storage::SettingsRecord& settings;
    DictationCycle& cycle;
    audio::Recorder& recorder;
    hotkey::HotkeyManager& hotkey;
    SpeechModels& models;
    std::shared_ptr<audio::AudioBackend> audio_backend;
    std::shared_ptr<output::Desktop> desktop;
    std::shared_ptr<platform::UserRegistryKey> run_key;  // the user's Run key
    std::shared_ptr<platform::ShellLauncher> shell;
    std::shared_ptr<platform::Dialogs> dialogs;
    std::filesystem::path history_file;
    std::filesystem::path icons_dir;   // empty: the resource directory's "icons"
    std::filesystem::path executable;  // empty: this program
    TrayFactory make_tray;             // empty: the system's
    std::function<void()> quit;        // GUI thread: the Quit row
  };

  // Creates the icon (not yet shown).
  explicit TrayController(Parts parts);
  ~TrayController();
  TrayController(const TrayController&) = delete;
  TrayController& operator=(const TrayController&) = delete;

  // Shows the icon and routes notifications to its balloons.
  void start();
  // Quitting: closes the dialogs and removes the icon.
  void stop();
  platform::TrayIcon* icon() { return tray_.get(); }

 private:
  class Balloons;

  platform::RgbaImage load_tray_image() const;
  // Any thread (the tray's): the menu descriptions, built from guarded reads.
  std::vector<platform::MenuItem> menu_items();
  std::vector<platform::MenuItem> language_items();
  std::vector<platform::MenuItem> favorite_toggle_items();
  std::vector<platform::MenuItem> microphone_items();
  std::vector<platform::MenuItem> history_items();
  std::vector<platform::MenuItem> model_items();
  std::vector<platform::MenuItem> shortcut_items();
  std::vector<platform::MenuItem> insertion_items();
  std::vector<std::string> get_favorites() const;
  // The language code that dictation will use, as the tray shows and ticks it
  // ("auto" for detection, which a non-text value also means).
  std::string dictation_language() const;

  // GUI thread: the rows' actions.
  void toggle_autostart();
  void open_log_folder();
  void select_language(const std::string& code);
  void toggle_language_favorite(const std::string& code);
  void select_input_device(std::optional<int> device);
  void replay_history(const std::string& text);
  void clear_history();
  void select_insertion_mode(output::InsertionMode mode);
  void toggle_restore_clipboard();
  void select_shortcut_mode(hotkey::HotkeyMode mode);
  void change_shortcut();
  // Makes the notation the live and saved shortcut, or says why not.
  std::optional<std::string> apply_shortcut(const std::string& notation);
  void edit_vocabulary();
  void edit_replacements();

  Parts parts_;
  std::unique_ptr<platform::TrayIcon> tray_;
  std::shared_ptr<core::BalloonTarget> balloons_;
  std::atomic<bool> dialogs_closing_{false};  // set by stop: a dialog stops waiting for the GUI thread
};

}  // namespace nalfor::core
