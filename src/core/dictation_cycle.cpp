// The dictation cycle: the shortcut's presses and releases, idle ->
// recording -> transcribing -> idle, and the stop tail.
#include "core/dictation_cycle.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>
#include <thread>

#include "audio/recorder.h"
#include "base/log.h"
#include "platform/environment.h"
#include "shell/waveform_window.h"

namespace nalfor::core {

namespace {

// Presses closer together than this are one press.
constexpr double HOTKEY_DEBOUNCE_S = 0.35;
// A recording shorter than this is not stopped by a press (a double press, a
// key brushed by mistake).
constexpr double MIN_TOGGLE_STOP_S = 0.2;

}  // namespace

std::string DictationCycle::fixed(double value, int decimals) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.*f", decimals, value);
  return buffer;
}

std::string_view dictation_state_name(DictationState state) {
  switch (state) {
    case DictationState::recording:
      return "recording";
    case DictationState::transcribing:
      return "transcribing";
    case DictationState::idle:
      break;
  }
  return "idle";
}

DictationCycle::DictationCycle(Parts parts) : parts_(std::move(parts)), lifeline_(std::make_shared<Lifeline>()) {
  lifeline_->cycle = this;
}

DictationCycle::~DictationCycle() {
  std::lock_guard lock(lifeline_->mutex);
  lifeline_->cycle = nullptr;
}

// ---- the shortcut

void DictationCycle::start_hotkey_if_possible() {
  if (hotkey_enabled_.load()) return;
  hotkey::HotkeyManager& hotkey = parts_.hotkey;
  hotkey_enabled_.store(hotkey.start());
  nlohmann::ordered_json configured = parts_.settings.get("hotkey");
  std::string configured_text = configured.is_string() ? configured.get<std::string>() : std::string();
  if (hotkey_enabled_.load()) {
    parts_.status.refresh_tray_menu();
    std::string active = hotkey.active_hotkey().value_or("");
    base::log_line("Nalfor hotkey enabled (" + active + ") via " + hotkey.backend().value_or(""));
    if (!configured.is_string() || active != configured_text) {
      parts_.notifier.toast("Nalfor hotkey changed",
                            hotkey::describe_hotkey(configured_text) + " is taken by another app. Nalfor is using " +
                                hotkey::describe_hotkey(active) + " instead.",
                            platform::Urgency::normal, "hotkey-fallback", 30.0);
    }
    return;
  }
  std::string reason = hotkey.last_error().value_or("");
  if (reason.empty()) reason = "unknown error";
  base::log_line("Global hotkey disabled (" + reason + "). Use tray menu to record.");
  parts_.status.update_tray_status("Nalfor - Idle (tray control)");
  parts_.notifier.toast("Nalfor hotkey unavailable",
                        "Global shortcut failed (" + reason + "). Use the tray menu to record.",
                        platform::Urgency::normal, "hotkey-unavailable", 10.0);
}

void DictationCycle::on_hotkey(hotkey::HotkeyEvent event) {
  using hotkey::HotkeyMode;
  if (event == hotkey::HotkeyEvent::release) {
    // Only the release of a press accepted in the hold or hybrid mode counts.
    const bool counts = hotkey_down_ && hotkey_down_accepted_;
    hotkey_down_ = hotkey_down_accepted_ = false;
    if (!counts) return;
    parts_.debug("hotkey released");
    parts_.gui.ui_call([this] { hotkey_released(); });
    return;
  }
  // Read at each press, so that a mode chosen in the tray applies at once.
  const std::optional<nlohmann::ordered_json> setting = parts_.settings.find("hotkey_mode");
  const HotkeyMode mode = hotkey::hotkey_mode_from_setting(
      setting && setting->is_string() ? std::optional<std::string_view>(setting->get_ref<const std::string&>())
                                      : std::nullopt);
  const bool toggle = mode == HotkeyMode::toggle;
  if (!toggle) {
    // A press while the chord is down is the keyboard's auto-repeat.
    if (hotkey_down_) {
      parts_.debug("hotkey ignored (repeat)");
      return;
    }
    hotkey_down_ = true;
    hotkey_down_accepted_ = false;
  }
  double now = parts_.clock();
  if (now - last_hotkey_ts_ < HOTKEY_DEBOUNCE_S) {
    parts_.debug("hotkey ignored (debounce)");
    return;
  }
  last_hotkey_ts_ = now;
  if (toggle) {
    parts_.debug("hotkey accepted (toggle)");
    parts_.gui.ui_call([this] { toggle_recording(); });
    return;
  }
  hotkey_down_accepted_ = true;
  parts_.debug("hotkey accepted (" + std::string(hotkey::hotkey_mode_name(mode)) + ")");
  parts_.gui.ui_call([this, mode] { hotkey_pressed(mode); });
}

void DictationCycle::hotkey_pressed(hotkey::HotkeyMode mode) {
  if (state_ == DictationState::idle) {
    parts_.models.in_use().retry_if_failed();
    start_recording(hotkey::hotkey_mode_name(mode));
    if (state_ == DictationState::recording) {
      held_recording_ = mode;
      hybrid_tapped_ = false;
    }
  } else if (state_ == DictationState::recording) {
    // After a hybrid tap, or in a recording that the tray started, a press stops as a toggle does.
    if (can_stop_recording(MIN_TOGGLE_STOP_S)) stop_recording();
  }
}

void DictationCycle::hotkey_released() {
  if (state_ != DictationState::recording || !held_recording_ || hybrid_tapped_) return;
  const double held = parts_.clock() - recording_started_ts_;
  if (*held_recording_ == hotkey::HotkeyMode::hybrid && held < hotkey::HYBRID_HOLD_S) {
    hybrid_tapped_ = true;
    parts_.debug("hotkey tap (recording goes on)");
    return;
  }
  // Too short to hold a word: a key brushed by mistake, not worth a transcription
  // (and the recording must not run on once the keys are let go).
  if (held < MIN_TOGGLE_STOP_S) {
    parts_.debug("hold too short (recording " + fixed(held, 3) + "s) - discarded");
    discard_recording();
    return;
  }
  stop_recording();
}

// ---- the cycle

void DictationCycle::toggle_recording() {
  if (state_ == DictationState::idle) {
    // A model that failed to prepare gets another chance with each dictation, at most once a minute.
    parts_.models.in_use().retry_if_failed();
    start_recording("toggle");
  } else if (state_ == DictationState::recording) {
    if (can_stop_recording(MIN_TOGGLE_STOP_S)) stop_recording();
  }
}

bool DictationCycle::can_stop_recording(double minimum_duration) {
  double duration = parts_.clock() - recording_started_ts_;
  if (duration < minimum_duration) {
    parts_.debug("stop ignored (recording " + fixed(duration, 3) + "s)");
    return false;
  }
  return true;
}

void DictationCycle::start_recording(std::string_view source) {
  state_ = DictationState::recording;
  recording_started_ts_ = parts_.clock();
  parts_.status.update_tray_status("Nalfor - Recording...");
  parts_.debug("recording start (" + std::string(source) + ")");
  try {
    // The recording look waits for the first captured block: nobody should
    // start speaking into a microphone that is not listening yet.
    GuiThread* gui = &parts_.gui;  // the audio thread's call reaches the cycle only through the GUI thread
    parts_.recorder.start([this, gui] {
      gui->ui_call([this] {
        if (state_ == DictationState::recording && parts_.recorder.is_live() && !parts_.overlay.is_visible())
          parts_.overlay.show_waveform();
      });
    });
    std::string device = parts_.recorder.last_device_name.value_or("");
    base::log_line("Nalfor recording started (device: " + (device.empty() ? std::string("test wav/default") : device) +
                   ")");
  } catch (const std::exception& error) {
    state_ = DictationState::idle;
    recording_started_ts_ = 0.0;
    parts_.status.update_tray_status("Nalfor - Microphone unavailable");
    parts_.notifier.toast("Nalfor microphone error",
                          "Cannot start recording. Pick a device in the Microphone menu and check Windows privacy "
                          "settings (Microphone access).",
                          platform::Urgency::critical, "microphone-error", 4.0);
    base::log_line(std::string("Recording start failed: ") + error.what());
  }
}

void DictationCycle::stop_recording() {
  state_ = DictationState::transcribing;
  held_recording_.reset();
  parts_.status.update_tray_status("Nalfor - Transcribing...");
  parts_.debug("recording stop");
  parts_.overlay.show_transcribing();
  // People press the key while the last syllable is still in the air: the
  // recording runs on, unseen, for a short tail before it is closed.
  const std::chrono::milliseconds tail = stop_tail();
  if (tail.count() > 0) {
    stop_tail_timer_ = parts_.gui.root().after(tail, [this] {
      stop_tail_timer_.reset();
      close_recording();
    });
  } else {
    close_recording();
  }
}

std::chrono::milliseconds DictationCycle::stop_tail() const {
  constexpr std::chrono::milliseconds DEFAULT{300}, LONGEST{2000};
  std::optional<nlohmann::ordered_json> value = parts_.settings.find("stop_tail_ms");
  if (!value || !value->is_number()) return DEFAULT;
  const double ms = value->get<double>();
  if (!std::isfinite(ms)) return DEFAULT;
  return std::chrono::milliseconds(static_cast<long long>(std::clamp(ms, 0.0, double(LONGEST.count()))));
}

void DictationCycle::close_recording() {
  // Settings edited by hand (replacements, vocabulary) apply from this dictation on.
  if (parts_.settings.reload_if_edited()) base::log_line("Nalfor: settings file changed; using its new values");
  std::string wav_path;
  try {
    wav_path = parts_.recorder.stop();
  } catch (const std::exception& error) {
    // Nothing to transcribe: the cycle goes back to idle at once, and says why.
    base::log_line(std::string("Recording stop failed: ") + error.what());
    parts_.notifier.toast("Nalfor recording failed", "Could not save that recording. Try again.",
                          platform::Urgency::critical, "recording-error", 3.0);
    transcription_done();
    return;
  }
  std::shared_ptr<Lifeline> life = lifeline_;
  auto work = [life, wav_path] { do_transcribe(life, wav_path); };
  if (parts_.launch_worker) {
    parts_.launch_worker(work);
  } else {
    std::thread(work).detach();
  }
}

void DictationCycle::discard_recording() {
  held_recording_.reset();
  try {
    cleanup_wav(parts_.recorder.stop());
  } catch (const std::exception& error) {
    base::log_line(std::string("Recording stop failed: ") + error.what());
  }
  transcription_done();
}

void DictationCycle::on_recording_limit() {
  if (state_ != DictationState::recording) return;
  base::log_line("Nalfor: recording stopped at its limit");
  parts_.notifier.toast("Nalfor recording limit",
                        "Recordings stop after " + std::to_string(parts_.recording_limit.count() / 60) +
                            " minutes. This one is transcribed now.",
                        platform::Urgency::normal, "recording-limit", 2.0);
  stop_recording();
}

void DictationCycle::stop() {
  if (stop_tail_timer_) parts_.gui.root().cancel(*std::exchange(stop_tail_timer_, std::nullopt));
  // A recording cut short by quitting is not transcribed; its file goes too.
  if (parts_.recorder.is_recording()) cleanup_wav(parts_.recorder.stop());
}

void DictationCycle::cleanup_wav(const std::string& wav_path) {
  if (platform::get_env("NALFOR_KEEP_WAV") == std::optional<std::string>("1")) return;
  std::error_code ignored;
  std::filesystem::remove(platform::path_from_utf8(wav_path), ignored);
}

void DictationCycle::show_silent_capture_help() {
  parts_.notifier.toast("Nalfor heard nothing",
                        "The microphone returned pure silence. Check the Microphone menu, Windows sound settings, "
                        "and that the mic is not muted.",
                        platform::Urgency::critical, "silent-capture", 6.0);
}

void DictationCycle::transcription_done() {
  state_ = DictationState::idle;
  recording_started_ts_ = 0.0;
  parts_.status.update_tray_status("Nalfor - Idle");
  parts_.overlay.hide_waveform();
}

}  // namespace nalfor::core
