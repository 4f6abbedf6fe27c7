// NalforApp: construction, run, quit, and main of the app module.
#include "core/app.h"
#include "storage/model_choice.h"

#include <atomic>
#include <utility>
#include <string>
#include <thread>

#include "audio/audio_backend.h"
#include "audio/device_discovery.h"
#include "audio/recorder.h"
#include "base/log.h"
#include "core/notifications.h"
#include "core/single_instance.h"
#include "core/version.h"
#include "platform/console_interrupt.h"
#include "platform/environment.h"
#include "platform/quit_request.h"
#include "shell/tray_actions.h"
#include "shell/waveform_window.h"
#include "storage/paths.h"

namespace nalfor {

namespace {

std::optional<InputDevice> device_from_setting(const nlohmann::ordered_json& value) {
  if (value.is_number_integer()) return InputDevice(value.get<int>());
  if (value.is_number()) return InputDevice(static_cast<int>(value.get<double>()));
  if (value.is_string()) return InputDevice(value.get<std::string>());
  return std::nullopt;
}

}  // namespace

NalforApp::NalforApp() : NalforApp(Wiring{}) {}

NalforApp::NalforApp(Wiring wiring)
    : root_(wiring.root ? std::move(wiring.root) : platform::make_system_event_loop("Nalfor")),
      _monotonic(wiring.monotonic ? std::move(wiring.monotonic) : MonotonicClock(&monotonic_seconds)),
      _debug_enabled(platform::get_env("NALFOR_DEBUG") == std::optional<std::string>("1")) {
  // Each call queued for the GUI thread wakes it; the drain runs on its next turn.
  root_->on_wake([this] { _drain_ui_queue(); });

  history_file_ = wiring.history_file.empty() ? paths::HISTORY_FILE() : wiring.history_file;
  failed_recordings_dir_ = wiring.failed_recordings.empty() ? paths::FAILED_RECORDINGS_DIR() : wiring.failed_recordings;
  recording_limit_ = wiring.recording_limit.value_or(Recorder::DEFAULT_MAX_DURATION);
  icons_dir_ = wiring.icons_dir;
  executable_ = wiring.executable;
  desktop_ = wiring.desktop ? wiring.desktop
                            : std::shared_ptr<text_inserter::Desktop>(&text_inserter::system_desktop(),
                                                                      [](text_inserter::Desktop*) {});
  audio_backend_ = wiring.audio_backend ? wiring.audio_backend : audio::system_audio_backend();
  run_key_ = wiring.run_key ? wiring.run_key
                            : std::shared_ptr<platform::UserRegistryKey>(
                                  platform::make_system_user_registry_key(std::string(tray::RUN_KEY)));
  shell_ =
      wiring.shell ? wiring.shell : std::shared_ptr<platform::ShellLauncher>(platform::make_system_shell_launcher());
  launch_worker_ = wiring.launch_worker;
  tray_factory_ = wiring.tray;
  lifeline_ = std::make_shared<Lifeline>();
  lifeline_->app = this;

  // The settings, saved back at once so that the file holds every key from the first start.
  config_ = std::make_unique<SettingsRecord>(SettingsRecord::load(wiring.settings_file));
  const std::optional<settings::Unusable>& unusable = config_->unusable_file();
  if (unusable) {
    // Queued: it shows once the tray icon is up.
    std::string message = unusable->kept_as.empty()
                              ? "Your settings file " + unusable->reason + ". Nalfor uses the defaults for now."
                              : "Your settings file " + unusable->reason +
                                    ". Nalfor uses the defaults; the old file is kept as " +
                                    platform::path_to_utf8(unusable->kept_as) + ".";
    _ui_call([this, message] { _toast("Nalfor settings reset", message, "normal", "settings-reset"); });
  }
  // A file that couldn't be moved aside is not overwritten with the defaults.
  if (!unusable || !unusable->kept_as.empty()) {
    try {
      config_->save();
    } catch (const std::exception& error) {
      // Runs on with the settings in memory; the next save (a choice in the
      // tray) writes all of them again.
      base::log_line(std::string("Nalfor: could not save settings: ") + error.what());
      std::string folder = platform::path_to_utf8(config_->file().parent_path());
      _ui_call([this, folder] {
        _toast("Nalfor settings not saved",
               "Settings can't be saved in " + folder + " right now. Changes you make apply until Nalfor quits.",
               "normal", "settings-save-failed");
      });
    }
  }

  // The overlay, on the root window.
  if (wiring.overlay) {
    waveform_ = std::make_unique<WaveformWindow>(*root_, wiring.overlay(*root_));
  } else {
    waveform_ = std::make_unique<WaveformWindow>(*root_);
  }

  // The input device: the saved choice, else the automatic pick.
  std::optional<InputDevice> device = device_from_setting(config_->get("input_device"));
  if (!device) {
    std::optional<int> picked =
        device_discovery::_auto_pick_input_device(*audio_backend_, [this](const std::string& m) { _debug(m); });
    if (picked) device = InputDevice(*picked);
  }
  Recorder::Services audio_services;
  audio_services.backend = audio_backend_;
  audio_services.temp_folder = wiring.temp_folder;
  audio_services.pause = wiring.audio_pause;
  // Recordings of an earlier run that quit or crashed while transcribing.
  Recorder::remove_leftovers(wiring.temp_folder.empty() ? platform::temp_dir() : wiring.temp_folder);
  recorder_ =
      std::make_unique<Recorder>([this](double level) { _on_audio_level(level); }, device, std::move(audio_services));
  recorder_->set_limit(recording_limit_, [this] { _ui_call([this] { _on_recording_limit(); }); });

  hotkey_ = std::make_unique<HotkeyManager>(
      HotkeyManager::Callback([this](const std::string& event) { _on_hotkey(event); }),
      config_->get_string("hotkey", "<alt>+<space>"),
      wiring.hotkey_seams ? std::move(*wiring.hotkey_seams) : HotkeyManager::Seams::system());

  model_services_ = std::move(wiring.model_services);
  // Dictation reads the model from here, so that a model chosen later is used only once it is ready.
  std::optional<nlohmann::ordered_json> model = config_->find("model");
  if (!model) {
    active_model_ = std::string(settings::AUTO_MODEL);
  } else if (model->is_string()) {
    active_model_ = model->get<std::string>();
  }
  model_manager_ = make_model_manager(std::nullopt);
  dialogs_ = wiring.dialogs ? wiring.dialogs : platform::make_system_dialogs();

  _setup_tray();
}

NalforApp::~NalforApp() {
  // Workers still running from here on find no application and leave it alone.
  std::lock_guard lock(lifeline_->mutex);
  lifeline_->app = nullptr;
}

void NalforApp::run() {
  _start();
  root_->run();
}

void NalforApp::_start() {
  if (tray_) {
    tray_->run_detached();
    notifications::set_tray_icon(balloons_);
  }
  _start_hotkey_if_possible();
  model_manager_->start();
  base::log_line("Nalfor " + std::string(VERSION) + " started (pid " + std::to_string(platform::process_id()) + ")");
}

void NalforApp::quit() {
  base::log_line("Nalfor quitting");
  quitting_ = true;
  _ignoring_failure([this] { hotkey_->stop(); });
  if (stop_tail_timer_) root_->cancel(*std::exchange(stop_tail_timer_, std::nullopt));
  _ignoring_failure([this] {
    // A recording cut short by quitting is not transcribed; its file goes too.
    if (recorder_->is_recording()) _cleanup_wav(recorder_->stop());
  });
  _ignoring_failure([this] { waveform_->hide_waveform(); });
  _ignoring_failure([this] {
    dialogs_closing_ = true;
    dialogs_->close_all();
  });
  _ignoring_failure([this] {
    if (tray_) tray_->stop();
  });
  // Destroyed on the next turn, after the call running quit has returned.
  root_->after(std::chrono::milliseconds(0), [this] { root_->destroy(); });
}

void NalforApp::_ignoring_failure(const std::function<void()>& step) {
  try {
    step();
  } catch (...) {
    // a step of quit that fails doesn't stop the next one
  }
}

namespace app {

void main() {
  platform::declare_dpi_awareness();
  // Destroyed in order at the end: each component stops calling back before
  // what it calls goes, and a transcription still running finds the
  // application gone through its lifeline and touches nothing.
  NalforApp app;
  std::atomic<bool> interrupted{false};
  {
    auto on_interrupt = platform::make_system_console_interrupt([&] {
      interrupted.store(true);
      app.root().interrupt();
    });
    // Asked from outside (an upgrade, an uninstall): quit as the tray's Quit item does.
    auto on_quit_request = platform::watch_quit_request(single_instance::QUIT_REQUEST_NAME,
                                                        [&app] { app._ui_call([&app] { app.quit(); }); });
    app.run();
  }
  // An interrupt while running leaves the loop without destroying the window:
  // quit then runs its steps; the destruction it schedules never comes.
  if (interrupted.load() && !app.root().destroyed()) app.quit();
}

}  // namespace app
}  // namespace nalfor
