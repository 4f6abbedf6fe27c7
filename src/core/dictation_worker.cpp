// The dictation cycle's transcription worker: the recording to text, the text
// into the history and the focused window, and every outcome said to the user.
// It runs on its own thread and reaches the cycle only through its lifeline.
#include <exception>
#include <filesystem>
#include <string>

#include "audio/recorder.h"
#include "base/log.h"
#include "base/utf8.h"
#include "core/dictation_cycle.h"
#include "platform/environment.h"
#include "speech/replacements.h"
#include "speech/transcriber.h"
#include "storage/failed_recordings.h"
#include "storage/history.h"
#include "storage/settings.h"

namespace nalfor::core {

namespace {

// The worker found the cycle gone (the program is ending).
struct CycleGone {};

std::optional<std::string> optional_text(const nlohmann::ordered_json& value) {
  if (value.is_string()) return value.get<std::string>();
  return std::nullopt;
}

// Keeps the recording of a failed transcription, so that nothing spoken is
// lost; the message tells the user where it is.
std::string keep_failed_recording(const std::string& wav_path, const std::filesystem::path& folder) {
  try {
    std::filesystem::path kept = storage::keep_failed_recording(platform::path_from_utf8(wav_path), folder);
    base::log_line("Nalfor: the recording is kept as " + platform::path_to_utf8(kept));
    return "Could not transcribe that recording. It is kept in " + platform::path_to_utf8(folder) + ".";
  } catch (const std::exception& error) {
    base::log_line(std::string("Nalfor: could not keep the recording: ") + error.what());
    return "Could not transcribe that recording. Try again.";
  }
}

}  // namespace

void DictationCycle::do_transcribe(const std::shared_ptr<Lifeline>& life, const std::string& wav_path) {
  using platform::Urgency;
  // Runs step with the cycle locked in place; throws CycleGone once it has gone.
  auto with_cycle = [&life](auto&& step) {
    std::lock_guard lock(life->mutex);
    if (!life->cycle) throw CycleGone{};
    return step(*life->cycle);
  };
  // Queues a notification for the GUI thread.
  auto notify = [&with_cycle](std::string title, std::string message, Urgency urgency, std::string key,
                              double cooldown_s) {
    with_cycle([&](DictationCycle& cycle) {
      Notifier* notifier = &cycle.parts_.notifier;
      cycle.parts_.gui.ui_call([notifier, title, message, urgency, key, cooldown_s] {
        notifier->toast(title, message, urgency, key, cooldown_s);
      });
      return 0;
    });
  };
  try {
    bool had_audio = with_cycle([](DictationCycle& cycle) { return cycle.parts_.recorder.had_audio(); });
    if (!had_audio) {
      with_cycle([](DictationCycle& cycle) {
        cycle.parts_.debug("silent capture detected - skipping transcription");
        cycle.parts_.gui.ui_call([&cycle] { cycle.show_silent_capture_help(); });
        return 0;
      });
    } else {
      bool transcribed = false;  // until then a failure keeps the recording
      auto failure_message = [&](DictationCycle& cycle) {
        return transcribed ? std::string("Could not transcribe that recording. Try again.")
                           : keep_failed_recording(wav_path, cycle.parts_.failed_recordings_dir);
      };
      try {
        if (!with_cycle([](DictationCycle& cycle) { return cycle.parts_.models.in_use().ready(); }))
          notify("Nalfor", "Speech model still loading - transcribing once it is ready.", Urgency::normal,
                 "model-pending", 5.0);
        struct Request {
          std::optional<std::string> language, model, engine;
          nlohmann::ordered_json threads;
          nlohmann::ordered_json replacements;
          std::optional<std::string> vocabulary;  // not in the defaults: only when the user sets it
        };
        Request request = with_cycle([](DictationCycle& cycle) {
          auto value_or = [&cycle](std::string_view key, nlohmann::ordered_json fallback) {
            std::optional<nlohmann::ordered_json> found = cycle.parts_.settings.find(key);
            return found ? *found : fallback;
          };
          return Request{optional_text(value_or("language", "en")),
                         cycle.parts_.models.active_setting(),
                         optional_text(value_or("engine", std::string(storage::ENGINE_IDENTIFIER))),
                         value_or("threads", 4),
                         value_or("replacements", nullptr),
                         optional_text(value_or("vocabulary", nullptr))};
        });
        int threads = storage::threads_setting(request.threads);
        double started = with_cycle([](DictationCycle& cycle) { return cycle.parts_.clock(); });
        std::string text = speech::apply_replacements(
            speech::transcribe(wav_path, request.language, threads, request.model, request.engine, request.vocabulary),
            speech::replacement_rules(request.replacements));
        transcribed = true;
        double seconds = with_cycle([](DictationCycle& cycle) { return cycle.parts_.clock(); }) - started;
        std::size_t count = base::count_code_points(text);
        base::log_line("Nalfor transcribed " + std::to_string(count) + " chars in " + fixed(seconds, 1) + "s");
        if (text.empty()) {
          notify("Nalfor heard silence", "No speech detected. Try again and speak a bit louder.", Urgency::normal,
                 "transcription-empty", 2.0);
        } else {
          output::InsertionResult result;
          std::optional<std::string> history_error;
          with_cycle([&text, &result, &history_error](DictationCycle& cycle) {
            // A history that can't be written must not cost the user the text just spoken:
            // it goes in first, the history failure is reported after it.
            try {
              storage::add_to_history(text, cycle.parts_.history_file);
              StatusLine* status = &cycle.parts_.status;
              cycle.parts_.gui.ui_call([status] { status->refresh_tray_menu(); });
            } catch (const std::exception& error) {
              history_error = error.what();
            }
            storage::SettingsRecord& settings = cycle.parts_.settings;
            output::InsertionMode mode = output::insertion_mode(settings.get_string("insertion_mode", "clipboard"));
            std::optional<nlohmann::ordered_json> restore = settings.find("restore_clipboard");
            bool restore_clipboard = restore ? storage::truthy(*restore) : true;
            // The desktop stays locked in place while the text goes in.
            result = output::insert_text(*cycle.parts_.desktop, text, mode, restore_clipboard);
            return 0;
          });
          if (result.inserted) {
            base::log_line("Nalfor transcription inserted (" + std::to_string(count) + " chars)");
          } else if (result.copied && result.target_elevated) {
            notify("Nalfor copied text",
                   "Copied - press Ctrl+V. The window you are dictating into runs as administrator, so Nalfor "
                   "can't paste into it.",
                   Urgency::normal, "transcription-copied-elevated", 2.0);
          } else if (result.copied) {
            notify("Nalfor copied text", "Transcribed and copied. Press Ctrl+V to paste.", Urgency::normal,
                   "transcription-copied-only", 2.0);
          } else {
            notify("Nalfor output blocked", "Transcribed but could not paste or copy the text automatically.",
                   Urgency::critical, "transcription-output-failed", 2.0);
          }
          if (history_error) {
            base::log_line("Nalfor: could not save the transcription to the history: " + *history_error);
            notify("Nalfor history not saved",
                   "The text was transcribed but could not be added to the recent transcriptions.", Urgency::normal,
                   "history-write-failed", 10.0);
          }
        }
      } catch (const CycleGone&) {
        throw;
      } catch (const std::exception& error) {
        notify("Nalfor transcription failed", with_cycle(failure_message), Urgency::normal, "transcription-error", 3.0);
        base::log_line(std::string("Transcription error: ") + error.what());
      } catch (...) {
        notify("Nalfor transcription failed", with_cycle(failure_message), Urgency::normal, "transcription-error", 3.0);
        base::log_line("Transcription error: unknown error");
      }
    }
    cleanup_wav(wav_path);
    with_cycle([](DictationCycle& cycle) {
      cycle.parts_.gui.ui_call([&cycle] { cycle.transcription_done(); });
      return 0;
    });
  } catch (const CycleGone&) {
    // The program is ending: the file still goes, nothing else is touched.
    cleanup_wav(wav_path);
  }
}

}  // namespace nalfor::core
