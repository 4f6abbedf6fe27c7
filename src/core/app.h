#pragma once
// NalforApp, the application object: it builds the components, wires them
// together and runs the GUI thread's event loop. The dictation cycle, the tray
// controller, the speech models and the notifier each do one job; all of
// them belong to the GUI thread (the process's first), which other threads
// reach only through gui().ui_call().
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "core/dictation_cycle.h"
#include "core/gui_thread.h"
#include "core/monotonic.h"
#include "core/notifier.h"
#include "core/speech_models.h"
#include "core/status_line.h"
#include "core/tray_controller.h"
#include "hotkey/hotkey_manager.h"
#include "output/text_inserter.h"
#include "platform/dialogs.h"
#include "platform/event_loop.h"
#include "platform/overlay_window.h"
#include "platform/shell_launcher.h"
#include "platform/user_registry_key.h"
#include "speech/model_manager.h"
#include "storage/settings_record.h"

namespace nalfor::audio {
class AudioBackend;
class Recorder;
}  // namespace nalfor::audio
namespace nalfor::shell {
class WaveformWindow;
}  // namespace nalfor::shell

namespace nalfor::core {

class NalforApp {
 public:
  using OverlayFactory = std::function<std::unique_ptr<platform::OverlayWindow>(platform::EventLoop& root)>;

  // What the application is assembled from; an empty member means the real one.
  // Tests hand in stand-ins: a loop with manual time, a clock of their own, the
  // desktop's shortcuts, keyboard and clipboard, an audio device table, a model.
  struct Wiring {
    std::unique_ptr<platform::EventLoop> root;
    MonotonicClock monotonic;
    OverlayFactory overlay;
    TrayController::TrayFactory tray;
    std::shared_ptr<audio::AudioBackend> audio_backend;
    std::filesystem::path temp_folder;                           // where recordings are written
    std::filesystem::path failed_recordings;                     // empty: the data directory's "failed recordings"
    std::optional<std::chrono::seconds> recording_limit;         // empty: the recorder's default
    std::function<void(std::chrono::microseconds)> audio_pause;  // between test-input blocks
    std::optional<hotkey::HotkeyManager::Seams> hotkey_seams;
    std::shared_ptr<output::Desktop> desktop;  // clipboard, keyboard, sleeps
    speech::ModelManager::Services model_services;
    std::shared_ptr<platform::UserRegistryKey> run_key;  // the user's Run key
    std::shared_ptr<platform::ShellLauncher> shell;
    std::filesystem::path settings_file;           // empty: the profile's
    std::filesystem::path history_file;            // empty: the profile's
    std::filesystem::path icons_dir;               // empty: the resource directory's "icons"
    std::filesystem::path executable;              // empty: this program
    DictationCycle::WorkerLauncher launch_worker;  // empty: a detached thread
    std::shared_ptr<platform::Dialogs> dialogs;    // empty: the system's
  };

  NalforApp();
  explicit NalforApp(Wiring wiring);
  ~NalforApp();
  NalforApp(const NalforApp&) = delete;
  NalforApp& operator=(const NalforApp&) = delete;

  // GUI thread: the start steps, then the event loop until the root window is destroyed.
  void run();
  // GUI thread: run()'s steps before the loop: the tray icon, the hotkey, the
  // model preparation, the started line.
  void start();
  // GUI thread: stops the components and destroys the root window on the next turn.
  void quit();

  platform::EventLoop& root() const { return *root_; }
  GuiThread& gui() { return gui_; }
  const DebugLog& debug() const { return debug_; }
  Notifier& notifier() { return notifier_; }
  StatusLine& status_line() { return status_; }
  storage::SettingsRecord& config() { return *config_; }
  shell::WaveformWindow& waveform() { return *waveform_; }
  audio::Recorder& recorder() { return *recorder_; }
  hotkey::HotkeyManager& hotkey() { return *hotkey_; }
  SpeechModels& models() { return *models_; }
  DictationCycle& cycle() { return *cycle_; }
  platform::TrayIcon* tray() { return tray_->icon(); }

 private:
  // Runs one step of quit, logging nothing and letting nothing escape.
  static void ignoring_failure(const std::function<void()>& step);

  // The hidden root window, title "Nalfor", never shown.
  std::unique_ptr<platform::EventLoop> root_;
  GuiThread gui_;
  DebugLog debug_;
  MonotonicClock clock_;
  Notifier notifier_;
  StatusLine status_;

  // The components, in the order of construction; destroyed in reverse, so each
  // stops calling back before what it calls back into goes away.
  std::unique_ptr<storage::SettingsRecord> config_;
  std::unique_ptr<shell::WaveformWindow> waveform_;
  std::unique_ptr<audio::Recorder> recorder_;
  std::unique_ptr<hotkey::HotkeyManager> hotkey_;
  std::unique_ptr<SpeechModels> models_;
  std::unique_ptr<DictationCycle> cycle_;
  std::unique_ptr<TrayController> tray_;
};

// Builds and runs the application; returns when it has quit (or after quit on
// a console interrupt).
void run_application();

}  // namespace nalfor::core
