// NalforApp: the components built and wired, run, quit, and main of the app module.
#include "core/app.h"

#include <atomic>
#include <string>
#include <utility>

#include "audio/audio_backend.h"
#include "audio/device_discovery.h"
#include "audio/recorder.h"
#include "base/log.h"
#include "core/single_instance.h"
#include "core/version.h"
#include "platform/console_interrupt.h"
#include "platform/environment.h"
#include "platform/quit_request.h"
#include "shell/tray_actions.h"
#include "shell/waveform_window.h"
#include "storage/paths.h"

namespace nalfor::core {

namespace {

std::optional<audio::InputDevice> device_from_setting(const nlohmann::ordered_json& value) {
  if (value.is_number_integer()) return audio::InputDevice(value.get<int>());
  if (value.is_number()) return audio::InputDevice(static_cast<int>(value.get<double>()));
  if (value.is_string()) return audio::InputDevice(value.get<std::string>());
  return std::nullopt;
}

}  // namespace

NalforApp::NalforApp() : NalforApp(Wiring{}) {}

NalforApp::NalforApp(Wiring wiring)
    : root_(wiring.root ? std::move(wiring.root) : platform::make_system_event_loop("Nalfor")),
      gui_(*root_),
      clock_(wiring.monotonic ? std::move(wiring.monotonic) : MonotonicClock(&monotonic_seconds)),
      notifier_(clock_),
      status_(gui_) {
  const std::chrono::seconds recording_limit = wiring.recording_limit.value_or(audio::Recorder::DEFAULT_MAX_DURATION);
  std::shared_ptr<output::Desktop> desktop =
      wiring.desktop ? wiring.desktop
                     : std::shared_ptr<output::Desktop>(&output::system_desktop(), [](output::Desktop*) {});
  std::shared_ptr<audio::AudioBackend> audio_backend =
      wiring.audio_backend ? wiring.audio_backend : audio::system_audio_backend();
  const std::filesystem::path history_file =
      wiring.history_file.empty() ? storage::HISTORY_FILE() : wiring.history_file;

  // The settings, saved back at once so that the file holds every key from the first start.
  config_ = std::make_unique<storage::SettingsRecord>(storage::SettingsRecord::load(wiring.settings_file));
  const std::optional<storage::UnusableSettings>& unusable = config_->unusable_file();
  if (unusable) {
    // Queued: it shows once the tray icon is up.
    std::string message = unusable->kept_as.empty()
                              ? "Your settings file " + unusable->reason + ". Nalfor uses the defaults for now."
                              : "Your settings file " + unusable->reason +
                                    ". Nalfor uses the defaults; the old file is kept as " +
                                    platform::path_to_utf8(unusable->kept_as) + ".";
    gui_.ui_call([this, message] {
      notifier_.toast("Nalfor settings reset", message, platform::Urgency::normal, "settings-reset");
    });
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
      gui_.ui_call([this, folder] {
        notifier_.toast(
            "Nalfor settings not saved",
            "Settings can't be saved in " + folder + " right now. Changes you make apply until Nalfor quits.",
            platform::Urgency::normal, "settings-save-failed");
      });
    }
  }

  // The overlay, on the root window.
  if (wiring.overlay) {
    waveform_ = std::make_unique<shell::WaveformWindow>(*root_, wiring.overlay(*root_));
  } else {
    waveform_ = std::make_unique<shell::WaveformWindow>(*root_);
  }

  // The input device: the saved choice, else the automatic pick.
  std::optional<audio::InputDevice> device = device_from_setting(config_->get("input_device"));
  if (!device) {
    std::optional<int> picked =
        audio::auto_pick_input_device(*audio_backend, [this](const std::string& m) { debug_(m); });
    if (picked) device = audio::InputDevice(*picked);
  }
  audio::Recorder::Services audio_services;
  audio_services.backend = audio_backend;
  audio_services.temp_folder = wiring.temp_folder;
  audio_services.pause = wiring.audio_pause;
  // Recordings of an earlier run that quit or crashed while transcribing.
  audio::Recorder::remove_leftovers(wiring.temp_folder.empty() ? platform::temp_dir() : wiring.temp_folder);
  // The audio thread's levels go straight to the overlay's stored level.
  recorder_ = std::make_unique<audio::Recorder>(
      [this](double level) { waveform_->set_level(static_cast<float>(level)); }, device, std::move(audio_services));
  recorder_->set_limit(recording_limit, [this] { gui_.ui_call([this] { cycle_->on_recording_limit(); }); });

  hotkey_ = std::make_unique<hotkey::HotkeyManager>(
      hotkey::HotkeyManager::Callback([this](hotkey::HotkeyEvent event) { cycle_->on_hotkey(event); }),
      config_->get_string("hotkey", "<alt>+<space>"),
      wiring.hotkey_seams ? std::move(*wiring.hotkey_seams) : hotkey::HotkeyManager::Seams::system());

  models_ = std::make_unique<SpeechModels>(SpeechModels::Parts{
      .gui = gui_,
      .notifier = notifier_,
      .status = status_,
      .settings = *config_,
      .hotkey = *hotkey_,
      .services = std::move(wiring.model_services),
      .dictation_idle = [this] { return cycle_->state() == DictationState::idle; },
  });

  cycle_ = std::make_unique<DictationCycle>(DictationCycle::Parts{
      .gui = gui_,
      .debug = debug_,
      .notifier = notifier_,
      .status = status_,
      .clock = clock_,
      .settings = *config_,
      .overlay = *waveform_,
      .recorder = *recorder_,
      .hotkey = *hotkey_,
      .models = *models_,
      .desktop = desktop,
      .history_file = history_file,
      .failed_recordings_dir =
          wiring.failed_recordings.empty() ? storage::FAILED_RECORDINGS_DIR() : wiring.failed_recordings,
      .recording_limit = recording_limit,
      .launch_worker = std::move(wiring.launch_worker),
  });

  tray_ = std::make_unique<TrayController>(TrayController::Parts{
      .gui = gui_,
      .debug = debug_,
      .notifier = notifier_,
      .status = status_,
      .settings = *config_,
      .cycle = *cycle_,
      .recorder = *recorder_,
      .hotkey = *hotkey_,
      .models = *models_,
      .audio_backend = audio_backend,
      .desktop = desktop,
      .run_key = wiring.run_key ? wiring.run_key
                                : std::shared_ptr<platform::UserRegistryKey>(
                                      platform::make_system_user_registry_key(std::string(shell::RUN_KEY))),
      .shell = wiring.shell ? wiring.shell
                            : std::shared_ptr<platform::ShellLauncher>(platform::make_system_shell_launcher()),
      .dialogs = wiring.dialogs ? wiring.dialogs : platform::make_system_dialogs(),
      .history_file = history_file,
      .icons_dir = wiring.icons_dir,
      .executable = wiring.executable,
      .make_tray = std::move(wiring.tray),
      .quit = [this] { quit(); },
  });
}

NalforApp::~NalforApp() {
  // The shortcut's thread calls into the cycle, which goes before the manager does.
  ignoring_failure([this] { hotkey_->stop(); });
}

void NalforApp::run() {
  start();
  root_->run();
}

void NalforApp::start() {
  tray_->start();
  cycle_->start_hotkey_if_possible();
  models_->start();
  base::log_line("Nalfor " + std::string(VERSION) + " started (pid " + std::to_string(platform::process_id()) + ")");
}

void NalforApp::quit() {
  base::log_line("Nalfor quitting");
  gui_.stop();
  ignoring_failure([this] { hotkey_->stop(); });
  ignoring_failure([this] { cycle_->stop(); });
  ignoring_failure([this] { waveform_->hide_waveform(); });
  ignoring_failure([this] { tray_->stop(); });
  // Destroyed on the next turn, after the call running quit has returned.
  root_->after(std::chrono::milliseconds(0), [this] { root_->destroy(); });
}

void NalforApp::ignoring_failure(const std::function<void()>& step) {
  try {
    step();
  } catch (...) {
    // a step of quit that fails doesn't stop the next one
  }
}

void run_application() {
  platform::declare_dpi_awareness();
  // Destroyed in order at the end: each component stops calling back before
  // what it calls goes, and a transcription still running finds the
  // dictation cycle gone through its lifeline and touches nothing.
  NalforApp app;
  std::atomic<bool> interrupted{false};
  {
    auto on_interrupt = platform::make_system_console_interrupt([&] {
      interrupted.store(true);
      app.root().interrupt();
    });
    // Asked from outside (an upgrade, an uninstall): quit as the tray's Quit item does.
    auto on_quit_request =
        platform::watch_quit_request(QUIT_REQUEST_NAME, [&app] { app.gui().ui_call([&app] { app.quit(); }); });
    app.run();
  }
  // An interrupt while running leaves the loop without destroying the window:
  // quit then runs its steps; the destruction it schedules never comes.
  if (interrupted.load() && !app.root().destroyed()) app.quit();
}

}  // namespace nalfor::core
