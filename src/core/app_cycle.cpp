// NalforApp's dictation cycle: the hotkey glue, idle -> recording ->
// transcribing -> idle, the transcription worker and the level relay.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <limits>
#include <string>
#include <thread>

#include "audio/recorder.h"
#include "core/app.h"
#include "base/log.h"
#include "platform/environment.h"
#include "shell/waveform_window.h"
#include "speech/replacements.h"
#include "speech/transcriber.h"
#include "storage/failed_recordings.h"
#include "storage/history.h"
#include "storage/settings.h"
#include "base/utf8.h"

namespace nalfor {

namespace {

// The worker found the application gone (the program is ending).
struct AppGone {};

// Formats a number with a set count of decimals, as in fixed(0.25, 3), which gives "0.250". The
// buffer size bounds the output, so a huge value is cut short instead of overrunning.
std::string fixed(double value, int decimals) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.*f", decimals, value);
  return buffer;
}

// Treats a value of another type as absent, since get<std::string>() would throw on a number or
// null in a settings file edited by hand.
std::optional<std::string> optional_text(const nlohmann::ordered_json& value) {
  if (value.is_string()) return value.get<std::string>();
  return std::nullopt;
}

// Keeps the recording of a failed transcription, so that nothing spoken is
// lost; the message tells the user where it is.
std::string keep_failed_recording(const std::string& wav_path, const std::filesystem::path& folder) {
  // Keeping the file can fail too. The caller is already handling an error, so it gets a different
  // message rather than another exception.
  try {
    std::filesystem::path kept = failed_recordings::keep(platform::path_from_utf8(wav_path), folder);
    base::log_line("Nalfor: the recording is kept as " + platform::path_to_utf8(kept));
    return "Could not transcribe that recording. It is kept in " + platform::path_to_utf8(folder) + ".";
  } catch (const std::exception& error) {
    base::log_line(std::string("Nalfor: could not keep the recording: ") + error.what());
    return "Could not transcribe that recording. Try again.";
  }
}

}  // namespace

// ---- hotkey

void NalforApp::_start_hotkey_if_possible() {
  // After a success a further call does nothing; after a failure it tries again.
  if (hotkey_enabled_.load()) return;
  hotkey_enabled_.store(hotkey_->start());
  nlohmann::ordered_json configured = config_->get("hotkey");
  std::string configured_text = configured.is_string() ? configured.get<std::string>() : std::string();
  if (hotkey_enabled_.load()) {
    _refresh_tray_menu();
    std::string active = hotkey_->active_hotkey().value_or("");
    base::log_line("Nalfor hotkey enabled (" + active + ") via " + hotkey_->backend().value_or(""));
    // The manager can end up with a shortcut other than the configured one. Comparing the two
    // texts detects this, and the user is told which keys work now.
    if (!configured.is_string() || active != configured_text) {
      _toast("Nalfor hotkey changed",
             hotkey_manager::describe_hotkey(configured_text) + " is taken by another app. Nalfor is using " +
                 hotkey_manager::describe_hotkey(active) + " instead.",
             "normal", "hotkey-fallback", 30.0);
    }
    return;
  }
  std::string reason = hotkey_->last_error().value_or("");
  if (reason.empty()) reason = "unknown error";
  base::log_line("Global hotkey disabled (" + reason + "). Use tray menu to record.");
  // The failure is not fatal: the cycle still works from the tray, and the status line says so.
  _update_tray_status("Nalfor - Idle (tray control)");
  _toast("Nalfor hotkey unavailable", "Global shortcut failed (" + reason + "). Use the tray menu to record.", "normal",
         "hotkey-unavailable", 10.0);
}

// Turns raw hotkey events into accepted presses and releases and hands them to the GUI thread. Any
// event other than "repeat" and "release" counts as a press, an empty one included. In the toggle
// mode a press goes to _toggle_recording and releases have no effect; in the other modes presses
// and releases go to hotkey_pressed and hotkey_released.
void NalforApp::_on_hotkey(const std::string& event) {
  std::string name = base::ascii_lower(base::trim(event));
  if (name.empty()) name = "toggle";
  if (name == "repeat") return;
  if (name == "release") {
    // Only the release of a press accepted in the hold or hybrid mode counts.
    const bool counts = hotkey_down_ && hotkey_down_accepted_;
    // Both flags are cleared even when the release does not count. Otherwise a press refused by
    // the debounce would leave hotkey_down_ set, and the next press would be taken for
    // auto-repeat.
    hotkey_down_ = hotkey_down_accepted_ = false;
    if (!counts) return;
    _debug("hotkey released");
    _ui_call([this] { hotkey_released(); });
    return;
  }
  // Read at each press, so that a mode chosen in the tray applies at once.
  const std::optional<nlohmann::ordered_json> setting = config_->find("hotkey_mode");
  const auto mode = hotkey_manager::hotkey_mode_from_setting(setting ? optional_text(*setting) : std::nullopt);
  const bool toggle = mode == hotkey_manager::HotkeyMode::toggle;
  if (!toggle) {
    // A press while the chord is down is the keyboard's auto-repeat.
    if (hotkey_down_) {
      _debug("hotkey ignored (repeat)");
      return;
    }
    hotkey_down_ = true;
    // Stays false until the debounce is passed, so that the release of a refused press is ignored
    // as well.
    hotkey_down_accepted_ = false;
  }
  double now = _monotonic();
  // The interval runs from the last accepted press, because ignored ones do not move the
  // timestamp. If the debounce were 0.3 s, presses at 1.0, 1.2 and 1.35 s would be accepted,
  // ignored and accepted.
  if (now - _last_hotkey_ts < _hotkey_debounce_s) {
    _debug("hotkey ignored (debounce)");
    return;
  }
  _last_hotkey_ts = now;
  if (toggle) {
    _debug("hotkey accepted (toggle)");
    _ui_call([this] { _toggle_recording(); });
    return;
  }
  hotkey_down_accepted_ = true;
  _debug("hotkey accepted (" + std::string(hotkey_manager::hotkey_mode_name(mode)) + ")");
  _ui_call([this, mode] { hotkey_pressed(mode); });
}

// Handles a press in the hold or hybrid mode: it starts a recording when idle and may stop one
// that is running. During transcription it does nothing.
void NalforApp::hotkey_pressed(hotkey_manager::HotkeyMode mode) {
  if (state_ == STATE_IDLE) {
    model_manager_->retry_if_failed();
    _start_recording(std::string(hotkey_manager::hotkey_mode_name(mode)));
    // _start_recording falls back to idle when the microphone fails, so the state is checked again
    // before the recording is marked as held.
    if (state_ == STATE_RECORDING) {
      held_recording_ = mode;
      hybrid_tapped_ = false;
    }
  } else if (state_ == STATE_RECORDING) {
    // After a hybrid tap, or in a recording that the tray started, a press stops as a toggle does.
    if (_can_stop_recording(_min_toggle_stop_s)) _stop_recording();
  }
}

void NalforApp::hotkey_released() {
  // Only a recording begun by a hold or hybrid press answers to the release. After a hybrid tap,
  // releases no longer matter: the next press stops the recording, and if that press comes too
  // early, its release must not stop it either.
  if (state_ != STATE_RECORDING || !held_recording_ || hybrid_tapped_) return;
  const double held = _monotonic() - _recording_started_ts;
  // In the hybrid mode a release before HYBRID_HOLD_S makes the press a tap, and the recording
  // goes on without the key. The hold mode skips this and goes to the length check below.
  if (*held_recording_ == hotkey_manager::HotkeyMode::hybrid && held < hotkey_manager::HYBRID_HOLD_S) {
    hybrid_tapped_ = true;
    _debug("hotkey tap (recording goes on)");
    return;
  }
  // Too short to hold a word: a key brushed by mistake, not worth a transcription
  // (and the recording must not run on once the keys are let go).
  if (held < _min_toggle_stop_s) {
    _debug("hold too short (recording " + fixed(held, 3) + "s) - discarded");
    discard_recording();
    return;
  }
  _stop_recording();
}

// ---- the cycle

void NalforApp::_toggle_recording() {
  // A press while transcribing matches neither branch and is dropped, so a new recording cannot
  // start before _transcription_done.
  if (state_ == STATE_IDLE) {
    // A model that failed to prepare gets another chance with each dictation, at most once a minute.
    model_manager_->retry_if_failed();
    _start_recording("toggle");
  } else if (state_ == STATE_RECORDING) {
    if (_can_stop_recording(_min_toggle_stop_s)) _stop_recording();
  }
}

// Keeps a second press that comes right after the first from ending the recording. If the minimum
// were 0.4 s, a stop after 0.25 s would be logged as "0.250s" and refused, and the recording would
// run on.
bool NalforApp::_can_stop_recording(double minimum_duration) {
  double duration = _monotonic() - _recording_started_ts;
  if (duration < minimum_duration) {
    _debug("stop ignored (recording " + fixed(duration, 3) + "s)");
    return false;
  }
  return true;
}

void NalforApp::_start_recording(const std::string& source) {
  // Set before the recorder starts, because the callback for the first block shows the waveform
  // only in this state. The catch below takes it back.
  state_ = STATE_RECORDING;
  _recording_started_ts = _monotonic();
  _update_tray_status("Nalfor - Recording...");
  _debug("recording start (" + source + ")");
  try {
    // The recording look waits for the first captured block: nobody should
    // start speaking into a microphone that is not listening yet.
    recorder_->start([this] {
      _ui_call([this] {
        // Checked again on the GUI thread: the recording may have ended while this call was
        // queued, and the recording look must not replace the transcribing one.
        if (state_ == STATE_RECORDING && recorder_->is_live() && !waveform_->is_visible()) waveform_->show_waveform();
      });
    });
    std::string device = recorder_->last_device_name.value_or("");
    base::log_line("Nalfor recording started (device: " + (device.empty() ? std::string("test wav/default") : device) +
                   ")");
  } catch (const std::exception& error) {
    // Callers such as hotkey_pressed read the state right after the return, so a failed start must
    // already be idle here. The status keeps naming the microphone instead of plain idle.
    state_ = STATE_IDLE;
    _recording_started_ts = 0.0;
    _update_tray_status("Nalfor - Microphone unavailable");
    _toast("Nalfor microphone error",
           "Cannot start recording. Pick a device in the Microphone menu and check Windows privacy settings "
           "(Microphone access).",
           "critical", "microphone-error", 4.0);
    base::log_line(std::string("Recording start failed: ") + error.what());
  }
}

void NalforApp::_stop_recording() {
  // Leaving the recording state first makes presses, releases and the recording limit harmless
  // during the tail, when the recorder is still running.
  state_ = STATE_TRANSCRIBING;
  held_recording_.reset();
  _update_tray_status("Nalfor - Transcribing...");
  _debug("recording stop");
  waveform_->show_transcribing();
  // People press the key while the last syllable is still in the air: the
  // recording runs on, unseen, for a short tail before it is closed.
  const std::chrono::milliseconds tail = stop_tail();
  if (tail.count() > 0) {
    stop_tail_timer_ = root_->after(tail, [this] {
      // The timer has fired, so its handle is cleared before the recording is closed.
      stop_tail_timer_.reset();
      close_recording();
    });
  } else {
    close_recording();
  }
}

// Reads the tail in milliseconds from the settings, limited to between 0 and 2000: 5000 becomes
// 2000, -50 becomes 0 and 250.7 becomes 250. A missing value or one that is not a number gives
// 300.
std::chrono::milliseconds NalforApp::stop_tail() const {
  constexpr std::chrono::milliseconds DEFAULT{300}, LONGEST{2000};
  std::optional<nlohmann::ordered_json> value = config_->find("stop_tail_ms");
  if (!value || !value->is_number()) return DEFAULT;
  const double ms = value->get<double>();
  // NaN would pass through the clamp, and converting it to an integer is undefined.
  if (!std::isfinite(ms)) return DEFAULT;
  return std::chrono::milliseconds(static_cast<long long>(std::clamp(ms, 0.0, double(LONGEST.count()))));
}

void NalforApp::close_recording() {
  // Settings edited by hand (replacements, vocabulary) apply from this dictation on.
  if (config_->reload_if_edited()) base::log_line("Nalfor: settings file changed; using its new values");
  std::string wav_path;
  try {
    wav_path = recorder_->stop();
  } catch (const std::exception& error) {
    // Nothing to transcribe: the cycle goes back to idle at once, and says why.
    base::log_line(std::string("Recording stop failed: ") + error.what());
    _toast("Nalfor recording failed", "Could not save that recording. Try again.", "critical", "recording-error", 3.0);
    // No worker will run, so the cycle is ended here; otherwise it would stay in the transcribing
    // state and ignore every press.
    _transcription_done();
    return;
  }
  // The worker is detached and can outlive the application, so it shares ownership of the lifeline
  // instead of holding this.
  std::shared_ptr<Lifeline> life = lifeline_;
  auto work = [life, wav_path] { _do_transcribe(life, wav_path); };
  if (launch_worker_) {
    launch_worker_(work);
  } else {
    std::thread(work).detach();
  }
}

// Ends a recording without transcribing it: no tail, no worker, and the file is removed unless
// NALFOR_KEEP_WAV says otherwise. The cycle returns to idle even when the recorder fails to stop.
void NalforApp::discard_recording() {
  held_recording_.reset();
  try {
    _cleanup_wav(recorder_->stop());
  } catch (const std::exception& error) {
    base::log_line(std::string("Recording stop failed: ") + error.what());
  }
  _transcription_done();
}

void NalforApp::_on_recording_limit() {
  // The recording may already have been stopped by the time the limit is reported.
  if (state_ != STATE_RECORDING) return;
  base::log_line("Nalfor: recording stopped at its limit");
  _toast("Nalfor recording limit",
         "Recordings stop after " + std::to_string(recording_limit_.count() / 60) +
             " minutes. This one is transcribed now.",
         "normal", "recording-limit", 2.0);
  // The ordinary stop also clears held_recording_, so letting go of a key still held down does
  // nothing more.
  _stop_recording();
}

void NalforApp::_do_transcribe(const std::string& wav_path) { _do_transcribe(lifeline_, wav_path); }

void NalforApp::_do_transcribe(const std::shared_ptr<Lifeline>& life, const std::string& wav_path) {
  // Runs step with the application locked in place; throws AppGone once it has gone.
  auto with_app = [&life](auto&& step) {
    // Holding the lock for the whole step keeps the application pointer valid while the step uses
    // it. The lock is not held during the transcription itself, which is the long part.
    std::lock_guard lock(life->mutex);
    if (!life->app) throw AppGone{};
    return step(*life->app);
  };
  try {
    // The recorder still describes this dictation, because no new recording starts before
    // _transcription_done.
    bool had_audio = with_app([](NalforApp& app) { return app.recorder_->had_audio(); });
    if (!had_audio) {
      with_app([](NalforApp& app) {
        app._debug("silent capture detected - skipping transcription");
        app._ui_call([&app] { app._show_silent_capture_help(); });
        return 0;
      });
    } else {
      bool transcribed = false;  // until then a failure keeps the recording
      auto failure_message = [&](NalforApp& app) {
        return transcribed ? std::string("Could not transcribe that recording. Try again.")
                           : keep_failed_recording(wav_path, app.failed_recordings_dir_);
      };
      try {
        with_app([](NalforApp& app) {
          // This only informs the user; the worker goes on to the transcription either way.
          if (!app.model_manager_->ready())
            app._ui_call([&app] {
              app._toast("Nalfor", "Speech model still loading - transcribing once it is ready.", "normal",
                         "model-pending", 5.0);
            });
          return 0;
        });
        struct Request {
          std::optional<std::string> language, model, engine;
          nlohmann::ordered_json threads;
          nlohmann::ordered_json replacements;
          std::optional<std::string> vocabulary;  // not in the defaults: only when the user sets it
        };
        // The settings are copied in one locked step, so the transcription works from one
        // consistent set without holding the lock.
        Request request = with_app([](NalforApp& app) {
          auto value_or = [&app](std::string_view key, nlohmann::ordered_json fallback) {
            // The fallback is for missing keys only. A stored null is returned as it is, and
            // optional_text then makes it "no value".
            std::optional<nlohmann::ordered_json> found = app.config_->find(key);
            return found ? *found : fallback;
          };
          return Request{optional_text(value_or("language", "en")),
                         app.active_model(),
                         optional_text(value_or("engine", std::string(settings::ENGINE_IDENTIFIER))),
                         value_or("threads", 4),
                         value_or("replacements", nullptr),
                         optional_text(value_or("vocabulary", nullptr))};
        });
        int threads = settings::threads_setting(request.threads);
        double started = with_app([](NalforApp& app) { return app._monotonic(); });
        std::string text =
            replacements::apply(transcriber::transcribe(wav_path, request.language, threads, request.model,
                                                        request.engine, request.vocabulary),
                                replacements::from_setting(request.replacements));
        // From here on the text exists, so a later failure no longer keeps the recording.
        transcribed = true;
        double seconds = with_app([](NalforApp& app) { return app._monotonic(); }) - started;
        // Counts characters rather than bytes: "naïve" with a single-character ï takes 6 bytes in
        // UTF-8 and counts as 5.
        std::size_t count = base::count_code_points(text);
        base::log_line("Nalfor transcribed " + std::to_string(count) + " chars in " + fixed(seconds, 1) + "s");
        if (!text.empty()) {
          with_app([&text](NalforApp& app) {
            // A history that can't be written must not cost the user the text just spoken:
            // it goes in first, the history failure is reported after it.
            std::optional<std::string> history_error;
            try {
              // Added before the insertion, so the text can be found among the recent
              // transcriptions even when it reaches no window.
              history::add(text, app.history_file_);
              app._ui_call([&app] { app._refresh_tray_menu(); });
            } catch (const std::exception& error) {
              history_error = error.what();
            }
            // Read after the transcription, so a mode chosen in the tray while it ran already
            // applies to this text.
            text_inserter::InsertionMode mode =
                text_inserter::insertion_mode(app.config_->get_string("insertion_mode", "clipboard"));
            std::optional<nlohmann::ordered_json> restore = app.config_->find("restore_clipboard");
            bool restore_clipboard = restore ? settings::truthy(*restore) : true;
            // The desktop stays locked in place while the text goes in.
            text_inserter::InsertionResult result =
                text_inserter::insert_text(*app.desktop_, text, mode, restore_clipboard);
            // The order matters: the elevated case also has copied set, so it is tested before the
            // plain copied one. The last branch is for text that was neither inserted nor copied.
            if (result.inserted) {
              base::log_line("Nalfor transcription inserted (" + std::to_string(base::count_code_points(text)) +
                             " chars)");
            } else if (result.copied && result.target_elevated) {
              app._ui_call([&app] {
                app._toast("Nalfor copied text",
                           "Copied - press Ctrl+V. The window you are dictating into runs as administrator, "
                           "so Nalfor can't paste into it.",
                           "normal", "transcription-copied-elevated", 2.0);
              });
            } else if (result.copied) {
              app._ui_call([&app] {
                app._toast("Nalfor copied text", "Transcribed and copied. Press Ctrl+V to paste.", "normal",
                           "transcription-copied-only", 2.0);
              });
            } else {
              app._ui_call([&app] {
                app._toast("Nalfor output blocked", "Transcribed but could not paste or copy the text automatically.",
                           "critical", "transcription-output-failed", 2.0);
              });
            }
            if (history_error) {
              base::log_line("Nalfor: could not save the transcription to the history: " + *history_error);
              app._ui_call([&app] {
                app._toast("Nalfor history not saved",
                           "The text was transcribed but could not be added to the recent transcriptions.", "normal",
                           "history-write-failed", 10.0);
              });
            }
            return 0;
          });
        } else {
          with_app([](NalforApp& app) {
            app._ui_call([&app] {
              app._toast("Nalfor heard silence", "No speech detected. Try again and speak a bit louder.", "normal",
                         "transcription-empty", 2.0);
            });
            return 0;
          });
        }
      } catch (const AppGone&) {
        // AppGone is not a std::exception, so without this handler the catch-all below would take
        // the end of the program for a failed transcription.
        throw;
      } catch (const std::exception& error) {
        with_app([&](NalforApp& app) {
          // The message is built in the capture, which runs here on the worker, so the recording
          // is kept before _cleanup_wav removes it further down. Built inside the queued call, it
          // could come too late.
          app._ui_call([&app, message = failure_message(app)] {
            app._toast("Nalfor transcription failed", message, "normal", "transcription-error", 3.0);
          });
          return 0;
        });
        base::log_line(std::string("Transcription error: ") + error.what());
      } catch (...) {
        // Catches what is not a std::exception; an exception leaving a detached thread would end
        // the process.
        with_app([&](NalforApp& app) {
          app._ui_call([&app, message = failure_message(app)] {
            app._toast("Nalfor transcription failed", message, "normal", "transcription-error", 3.0);
          });
          return 0;
        });
        base::log_line("Transcription error: unknown error");
      }
    }
    // Reached after silence, success and failure alike.
    _cleanup_wav(wav_path);
    with_app([](NalforApp& app) {
      // Queued after the toasts of this dictation; only once it has run can the next recording
      // start.
      app._ui_call([&app] { app._transcription_done(); });
      return 0;
    });
  } catch (const AppGone&) {
    // The program is ending: the file still goes, nothing else is touched.
    _cleanup_wav(wav_path);
  }
}

void NalforApp::_cleanup_wav(const std::string& wav_path) {
  // Only the exact value "1" keeps the files.
  if (platform::get_env("NALFOR_KEEP_WAV") == std::optional<std::string>("1")) return;
  // With an error code, remove reports a locked file without throwing, and a file already gone is
  // no error. A leftover file must not disturb the cycle.
  std::error_code ignored;
  std::filesystem::remove(platform::path_from_utf8(wav_path), ignored);
}

void NalforApp::_show_silent_capture_help() {
  _toast("Nalfor heard nothing",
         "The microphone returned pure silence. Check the Microphone menu, Windows sound settings, and that the mic "
         "is not muted.",
         "critical", "silent-capture", 6.0);
}

// The common end of the cycle, for finished transcriptions, discarded recordings and recordings
// that could not be closed. It runs on the GUI thread.
void NalforApp::_transcription_done() {
  state_ = STATE_IDLE;
  _recording_started_ts = 0.0;
  _update_tray_status("Nalfor - Idle");
  waveform_->hide_waveform();
}

void NalforApp::_on_model_ready() {
  std::optional<std::string> active = hotkey_->active_hotkey();
  // The active shortcut is preferred, since it can differ from the configured one after a
  // fallback. The configured text serves when no hotkey is active.
  std::string shown = active && !active->empty() ? *active : config_->get_string("hotkey", "");
  _toast("Nalfor is ready", "Press " + hotkey_manager::describe_hotkey(shown) + " to dictate into any app.", "normal",
         "model-ready", 60.0);
  _refresh_tray_menu();
}

void NalforApp::_on_audio_level(double level) { waveform_->set_level(static_cast<float>(level)); }

}  // namespace nalfor
