#pragma once
// NalforApp, the application controller. All of its state and all window work
// belong to one thread, the GUI thread (the process's first), which runs the
// root window's event loop. Other threads reach it only through the UI queue
// (_ui_call), and the few members marked "any thread".
#include <atomic>
#include <chrono>
#include <filesystem>
#include <vector>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>

#include "core/monotonic.h"
#include "core/notifications.h"
#include "core/ui_queue.h"
#include "hotkey/hotkey_manager.h"
#include "hotkey/hotkey_mode.h"
#include "output/text_inserter.h"
#include "shell/choice_menus.h"
#include "platform/dialogs.h"
#include "platform/event_loop.h"
#include "platform/overlay_window.h"
#include "platform/rgba_image.h"
#include "platform/shell_launcher.h"
#include "platform/tray_icon.h"
#include "platform/user_registry_key.h"
#include "speech/model_manager.h"
#include "storage/settings_record.h"

namespace nalfor::audio {
class AudioBackend;
}

namespace nalfor {

class Recorder;
class WaveformWindow;

class NalforApp {
 public:
  static constexpr int DRAIN_MAX_CALLS = 100;

  static constexpr std::string_view STATE_IDLE = "idle";
  static constexpr std::string_view STATE_RECORDING = "recording";
  static constexpr std::string_view STATE_TRANSCRIBING = "transcribing";

  using TrayFactory = std::function<std::unique_ptr<platform::TrayIcon>(
      const std::string& name, platform::RgbaImage image, const std::string& title, platform::MenuCallback menu)>;
  using OverlayFactory = std::function<std::unique_ptr<platform::OverlayWindow>(platform::EventLoop& root)>;
  // Starts a transcription worker; it must not keep the process alive.
  using WorkerLauncher = std::function<void(std::function<void()> work)>;

  // What the application is assembled from; an empty member means the real one.
  // Tests hand in stand-ins: a loop with manual time, a clock of their own, the
  // desktop's shortcuts, keyboard and clipboard, an audio device table, a model.
  struct Wiring {
    std::unique_ptr<platform::EventLoop> root;
    MonotonicClock monotonic;
    OverlayFactory overlay;
    TrayFactory tray;
    std::shared_ptr<audio::AudioBackend> audio_backend;
    std::filesystem::path temp_folder;                           // where recordings are written
    std::filesystem::path failed_recordings;                     // empty: the data directory's "failed recordings"
    std::optional<std::chrono::seconds> recording_limit;         // empty: the recorder's default
    std::function<void(std::chrono::microseconds)> audio_pause;  // between test-input blocks
    std::optional<HotkeyManager::Seams> hotkey_seams;
    std::shared_ptr<text_inserter::Desktop> desktop;  // clipboard, keyboard, sleeps
    ModelManager::Services model_services;
    std::shared_ptr<platform::UserRegistryKey> run_key;  // the user's Run key
    std::shared_ptr<platform::ShellLauncher> shell;
    std::filesystem::path settings_file;         // empty: the profile's
    std::filesystem::path history_file;          // empty: the profile's
    std::filesystem::path icons_dir;             // empty: the resource directory's "icons"
    std::filesystem::path executable;            // empty: this program
    WorkerLauncher launch_worker;                // empty: a detached thread
    std::shared_ptr<platform::Dialogs> dialogs;  // empty: the system's
  };

  NalforApp();
  explicit NalforApp(Wiring wiring);
  ~NalforApp();
  NalforApp(const NalforApp&) = delete;
  NalforApp& operator=(const NalforApp&) = delete;

  // GUI thread: the start steps, the started line, then the event loop until the
  // root window is destroyed.
  void run();
  // GUI thread: run()'s steps before the loop: the tray icon, the hotkey, the
  // model preparation, the started line.
  void _start();
  // GUI thread: stops the components and destroys the root window on the next turn.
  void quit();

  // Any thread: queues fn(args...) for the GUI thread, wakes it and returns at once.
  template <class Fn, class... Args>
  void _ui_call(Fn&& fn, Args&&... args) {
    _ui_queue.push([fn = std::forward<Fn>(fn), arguments = std::make_tuple(std::forward<Args>(args)...)]() mutable {
      std::apply(fn, arguments);
    });
    root_->wake();
  }
  // GUI thread (woken by _ui_call): runs up to DRAIN_MAX_CALLS queued calls in
  // order; what is left waits for the next turn, so the loop's own messages
  // are served in between.
  void _drain_ui_queue();

  // Any thread: "Nalfor debug: {message}" when NALFOR_DEBUG was "1" at construction.
  void _debug(std::string_view message) const;

  // GUI thread: a notification, unless the same key was notified less than
  // cooldown_s ago. The key is dedupe_key, or title|message|urgency without one.
  void _toast(std::string_view title, std::string_view message, std::string_view urgency = "normal",
              std::optional<std::string_view> dedupe_key = std::nullopt, double cooldown_s = 2.0);

  // Any thread: queues _set_menu_status(label).
  void _update_tray_status(std::string label);
  // GUI thread: applies a status label to the tray's tooltip and menu.
  void _set_menu_status(const std::string& label);
  // Any thread: the status line as last applied.
  std::string tray_status_label() const;
  // GUI thread: asks the tray icon to rebuild its menu; failures are ignored.
  void _refresh_tray_menu();

  platform::EventLoop& root() const { return *root_; }
  bool debug_enabled() const { return _debug_enabled; }

  // ---- the dictation cycle (GUI thread unless said otherwise)
  void _start_hotkey_if_possible();
  // Hotkey thread: debounces a press and queues the toggle; in the hold and
  // hybrid modes ("hotkey_mode") queues the press and, later, its release.
  void _on_hotkey(const std::string& event = "toggle");
  void _toggle_recording();
  bool _can_stop_recording(double minimum_duration);
  void _start_recording(const std::string& source);
  // Switches to transcribing at once; the recording itself runs on for the
  // stop tail, then close_recording() ends it and starts the worker.
  void _stop_recording();
  // The recorder's limit was hit: stops and transcribes what was recorded, and says why.
  void _on_recording_limit();
  // Transcription worker.
  void _do_transcribe(const std::string& wav_path);
  static void _cleanup_wav(const std::string& wav_path);
  void _show_silent_capture_help();
  void _transcription_done();
  void _on_model_ready();
  // Audio thread: straight to the overlay's stored level.
  void _on_audio_level(double level);

  // ---- the tray
  platform::RgbaImage _load_tray_image() const;
  void _setup_tray();
  // Any thread (the tray's): the menu descriptions, built from guarded reads.
  std::vector<platform::MenuItem> _menu_items();
  std::vector<platform::MenuItem> _language_items();
  std::vector<platform::MenuItem> _favorite_toggle_items();
  std::vector<platform::MenuItem> _microphone_items();
  std::vector<platform::MenuItem> _history_items();
  platform::MenuItem _history_item(const std::string& preview, const std::string& text);
  std::vector<std::string> _get_favorites() const;
  // Any thread: the language code that dictation will use, as the tray shows
  // and ticks it ("auto" for detection, which a non-text value also means).
  std::string _dictation_language() const;
  bool _autostart_enabled();
  // GUI thread: the menu actions.
  void _toggle_autostart();
  void _open_log_folder();
  void _select_language(const std::string& code);
  void _toggle_language_favorite(const std::string& code);
  void _select_input_device(std::optional<int> device);
  void _replay_history(const std::string& text);
  void _clear_history();

  // GUI thread: the cycle state.
  std::string_view state() const { return state_; }
  double recording_started_ts() const { return _recording_started_ts; }
  bool hotkey_enabled() const { return hotkey_enabled_.load(); }
  SettingsRecord& config() { return *config_; }
  WaveformWindow& waveform() { return *waveform_; }
  Recorder& recorder() { return *recorder_; }
  HotkeyManager& hotkey() { return *hotkey_; }
  ModelManager& model_manager() { return *model_manager_; }
  platform::TrayIcon* tray() { return tray_.get(); }

 private:
  // ---- the tray's choices: model, shortcut mode, insertion, vocabulary, replacements
  std::vector<platform::MenuItem> model_items();
  std::vector<platform::MenuItem> shortcut_items();
  std::vector<platform::MenuItem> insertion_items();
  void select_model(const std::string& setting);
  // The model chosen last is ready: dictation switches to it.
  void switch_to_chosen_model(const std::string& setting);
  void select_insertion_mode(text_inserter::InsertionMode mode);
  void toggle_restore_clipboard();
  void select_shortcut_mode(hotkey_manager::HotkeyMode mode);
  void change_shortcut();
  // GUI thread: makes the notation the live and saved shortcut, or says why not.
  std::optional<std::string> apply_shortcut(const std::string& notation);
  void edit_vocabulary();
  void edit_replacements();
  // Any thread: the "model" setting that dictation uses (it changes only once
  // a newly chosen model is ready).
  std::optional<std::string> active_model() const;
  std::unique_ptr<ModelManager> make_model_manager(const std::optional<std::string>& chosen);

  // What a worker may still reach after the application has gone: nothing. The
  // destructor clears `app` under `mutex`; a worker touches the application
  // only while holding it.
  struct Lifeline {
    std::mutex mutex;
    NalforApp* app = nullptr;
  };
  class TrayBalloons;

  // The worker's body; it reaches the application only through the lifeline.
  static void _do_transcribe(const std::shared_ptr<Lifeline>& life, const std::string& wav_path);

  // How long a recording runs on after the stop request: "stop_tail_ms".
  std::chrono::milliseconds stop_tail() const;
  void close_recording();
  // Ends a recording without transcribing it, back to idle.
  void discard_recording();
  // A press accepted in the hold or hybrid mode, and its release.
  void hotkey_pressed(hotkey_manager::HotkeyMode mode);
  void hotkey_released();
  // Runs one step of quit, logging nothing and letting nothing escape.
  static void _ignoring_failure(const std::function<void()>& step);

  // The hidden root window, title "Nalfor", never shown.
  std::unique_ptr<platform::EventLoop> root_;
  UiQueue _ui_queue;
  MonotonicClock _monotonic;
  bool _debug_enabled = false;
  std::unordered_map<std::string, double> _toast_last_sent;  // GUI thread only
  mutable std::mutex _tray_status_mutex;                     // the tray's thread reads the label
  std::string _tray_status_label = "Nalfor - Starting...";

  // The cycle (GUI thread only, but _last_hotkey_ts: the hotkey thread only).
  std::string_view state_ = STATE_IDLE;
  std::atomic<bool> hotkey_enabled_{false};
  double _last_hotkey_ts = 0.0;
  double _hotkey_debounce_s = 0.35;
  double _min_toggle_stop_s = 0.2;
  double _recording_started_ts = 0.0;
  // The hotkey thread's view of a press in the hold and hybrid modes: the
  // chord is down, and whether that press was accepted.
  bool hotkey_down_ = false;
  bool hotkey_down_accepted_ = false;
  // The mode of the press that started the recording, when one did; and
  // whether a hybrid press was a tap, which leaves the recording to the next press.
  std::optional<hotkey_manager::HotkeyMode> held_recording_;
  bool hybrid_tapped_ = false;
  std::optional<platform::EventLoop::TimerId> stop_tail_timer_;
  // Set by quit(): the turn that quits finishes, later calls are dropped.
  bool quitting_ = false;

  std::filesystem::path history_file_;
  std::filesystem::path failed_recordings_dir_;
  std::chrono::seconds recording_limit_{0};  // set at construction
  std::filesystem::path icons_dir_;
  std::filesystem::path executable_;
  std::shared_ptr<text_inserter::Desktop> desktop_;
  std::shared_ptr<audio::AudioBackend> audio_backend_;
  std::shared_ptr<platform::UserRegistryKey> run_key_;
  std::shared_ptr<platform::ShellLauncher> shell_;
  WorkerLauncher launch_worker_;
  TrayFactory tray_factory_;
  std::shared_ptr<Lifeline> lifeline_;

  // The components, in the order of construction; destroyed in reverse, so each
  // stops calling back before what it calls back into goes away.
  std::unique_ptr<SettingsRecord> config_;
  std::unique_ptr<WaveformWindow> waveform_;
  std::unique_ptr<Recorder> recorder_;
  std::unique_ptr<HotkeyManager> hotkey_;
  std::unique_ptr<ModelManager> model_manager_;
  std::unique_ptr<platform::TrayIcon> tray_;
  std::shared_ptr<notifications::BalloonTarget> balloons_;

  // The tray's choices.
  std::shared_ptr<platform::Dialogs> dialogs_;
  std::atomic<bool> dialogs_closing_{false};            // set by quit: a dialog stops waiting for the GUI thread
  ModelManager::Services model_services_;               // for the preparation of a chosen model
  std::unique_ptr<ModelManager> chosen_model_manager_;  // preparing the model chosen last
  mutable std::mutex active_model_mutex_;
  std::optional<std::string> active_model_;
};

namespace app {
// Builds and runs the application; returns when it has quit (or after quit on
// a console interrupt).
void main();
}  // namespace app

}  // namespace nalfor
