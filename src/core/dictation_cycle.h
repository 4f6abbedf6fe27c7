#pragma once
// The dictation cycle: idle -> recording -> transcribing -> idle. It turns the
// shortcut's presses into recordings, closes each recording after its stop
// tail, and hands it to a transcription worker that inserts the text. GUI
// thread unless said otherwise.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/gui_thread.h"
#include "core/monotonic.h"
#include "core/notifier.h"
#include "core/speech_models.h"
#include "core/status_line.h"
#include "hotkey/hotkey_manager.h"
#include "hotkey/hotkey_mode.h"
#include "output/text_inserter.h"
#include "storage/settings_record.h"

namespace nalfor::audio {
class Recorder;
}  // namespace nalfor::audio
namespace nalfor::shell {
class WaveformWindow;
}  // namespace nalfor::shell

namespace nalfor::core {

enum class DictationState { idle, recording, transcribing };
std::string_view dictation_state_name(DictationState state);

class DictationCycle {
 public:
  // Starts a transcription worker; it must not keep the process alive.
  using WorkerLauncher = std::function<void(std::function<void()> work)>;

  struct Parts {
    GuiThread& gui;
    const DebugLog& debug;
    Notifier& notifier;
    StatusLine& status;
    MonotonicClock clock;
    storage::SettingsRecord& settings;
    shell::WaveformWindow& overlay;
    audio::Recorder& recorder;
    hotkey::HotkeyManager& hotkey;
    SpeechModels& models;
    std::shared_ptr<output::Desktop> desktop;  // clipboard, keyboard, sleeps
    std::filesystem::path history_file;
    std::filesystem::path failed_recordings_dir;
    std::chrono::seconds recording_limit;
    WorkerLauncher launch_worker;  // empty: a detached thread
  };

  explicit DictationCycle(Parts parts);
  // Workers still running from here on find no cycle and leave it alone.
  ~DictationCycle();
  DictationCycle(const DictationCycle&) = delete;
  DictationCycle& operator=(const DictationCycle&) = delete;

  // Registers the shortcut unless it is live already; says so when it can't.
  void start_hotkey_if_possible();
  // A shortcut now live that wasn't (the user chose one in the tray). Returns
  // whether it was live before.
  bool hotkey_now_enabled() { return hotkey_enabled_.exchange(true); }
  // Hotkey thread: debounces a press and queues the toggle; in the hold and
  // hybrid modes ("hotkey_mode") queues the press and, later, its release.
  void on_hotkey(hotkey::HotkeyEvent event);
  // The tray's Start / Stop Recording, and a press in the toggle mode.
  void toggle_recording();
  // The recorder's limit was hit: stops and transcribes what was recorded, and says why.
  void on_recording_limit();
  // Quitting: a recording under way is dropped with its file.
  void stop();

  DictationState state() const { return state_; }
  double recording_started_ts() const { return recording_started_ts_; }
  // Any thread.
  bool hotkey_enabled() const { return hotkey_enabled_.load(); }

 private:
  // What a worker may still reach after the cycle has gone: nothing. The
  // destructor clears `cycle` under `mutex`; a worker touches the cycle only
  // while holding it.
  struct Lifeline {
    std::mutex mutex;
    DictationCycle* cycle = nullptr;
  };

  void hotkey_pressed(hotkey::HotkeyMode mode);
  void hotkey_released();
  bool can_stop_recording(double minimum_duration);
  void start_recording(std::string_view source);
  // Switches to transcribing at once; the recording itself runs on for the
  // stop tail, then close_recording() ends it and starts the worker.
  void stop_recording();
  // How long a recording runs on after the stop request: "stop_tail_ms".
  std::chrono::milliseconds stop_tail() const;
  void close_recording();
  // Ends a recording without transcribing it, back to idle.
  void discard_recording();
  void show_silent_capture_help();
  void transcription_done();
  // The worker's body; it reaches the cycle only through the lifeline.
  static void do_transcribe(const std::shared_ptr<Lifeline>& life, const std::string& wav_path);
  static void cleanup_wav(const std::string& wav_path);
  // A number with that many decimals, for log lines.
  static std::string fixed(double value, int decimals);

  Parts parts_;
  std::shared_ptr<Lifeline> lifeline_;

  DictationState state_ = DictationState::idle;
  std::atomic<bool> hotkey_enabled_{false};
  double recording_started_ts_ = 0.0;
  // The hotkey thread's own: the last accepted press, and in the hold and
  // hybrid modes whether the chord is down and whether that press was accepted.
  double last_hotkey_ts_ = 0.0;
  bool hotkey_down_ = false;
  bool hotkey_down_accepted_ = false;
  // The mode of the press that started the recording, when one did; and
  // whether a hybrid press was a tap, which leaves the recording to the next press.
  std::optional<hotkey::HotkeyMode> held_recording_;
  bool hybrid_tapped_ = false;
  std::optional<platform::EventLoop::TimerId> stop_tail_timer_;
};

}  // namespace nalfor::core
