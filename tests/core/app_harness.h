#pragma once
// The whole application on stand-ins, in process: a loop with manual time, the
// stand-in desktop (shortcuts, clipboard, focused field), an audio device table,
// the tray and overlay stand-ins, a scratch profile and a scripted speech model.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <fstream>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "audio/audio_backend_standin.h"
#include "audio/recorder.h"
#include "audio/wav.h"
#include "shell/waveform_window.h"
#include "core/app.h"
#include "platform/standin/clipboard_standin.h"
#include "platform/standin/dialogs_standin.h"
#include "platform/standin/event_loop_standin.h"
#include "platform/standin/hotkey_service_standin.h"
#include "platform/standin/keyboard_output_standin.h"
#include "platform/standin/keyboard_layout_standin.h"
#include "platform/standin/overlay_window_standin.h"
#include "platform/standin/shell_launcher_standin.h"
#include "platform/standin/sleeper_standin.h"
#include "platform/standin/tray_icon_standin.h"
#include "platform/standin/user_registry_key_standin.h"
#include "platform/environment.h"
#include "speech/model_download.h"
#include "speech/whisper/whisper.h"
#include "storage/model_choice.h"
#include "storage/settings.h"
#include "support/manual_loop.h"
#include "support/scratch_dir.h"

namespace nalfor::testing {

// What the scripted model says; shared by every model it makes (the model
// cache lives as long as the process).
struct SpeechScript {
  std::mutex mutex;
  std::string text = "hello from the test";
  std::size_t last_samples = 0;
  std::optional<std::string> last_initial_prompt;
  int calls = 0;
  // While closed, loading a model waits (a model still loading).
  bool load_gate_open = true;
  std::condition_variable gate;
  static SpeechScript& get() {
    static SpeechScript* script = new SpeechScript;
    return *script;
  }
};

class ScriptedModel : public whisper::Model {
 public:
  whisper::Transcription transcribe(std::span<const float> samples, const whisper::DecodeOptions& options,
                                    const std::function<void(const whisper::Segment&)>&) override {
    SpeechScript& s = SpeechScript::get();
    std::lock_guard lock(s.mutex);
    ++s.calls;
    s.last_samples = samples.size();
    s.last_initial_prompt = options.initial_prompt;
    whisper::Transcription result;
    if (!s.text.empty()) result.segments.push_back({0.0, 1.0, " " + s.text + " ", {}, 0.0, 0.0});
    return result;
  }
  bool is_multilingual() const override { return true; }
};

inline speech::ModelFactory scripted_factory() {
  return [](const speech::ModelRequest&) -> speech::ModelPtr {
    SpeechScript& s = SpeechScript::get();
    std::unique_lock lock(s.mutex);
    s.gate.wait(lock, [&] { return s.load_gate_open; });
    return std::make_shared<ScriptedModel>();
  };
}

// Files that make a model count as present (the scripted factory reads none).
inline void place_model_files(const std::filesystem::path& models_dir, const std::string& name) {
  auto dir = speech::model_dir(models_dir, name);
  std::filesystem::create_directories(dir);
  for (const auto& alternatives : speech::repository_for(name).required)
    std::ofstream(dir / alternatives.front()) << "{}";
}

// 16 kHz mono: a tone (audible) or silence.
inline std::filesystem::path write_wav(const std::filesystem::path& file, double seconds, bool audible) {
  std::size_t n = static_cast<std::size_t>(seconds * 16000);
  std::vector<std::int16_t> samples(n);
  for (std::size_t i = 0; i < n && audible; ++i)
    samples[i] = static_cast<std::int16_t>(8000 * std::sin(2 * 3.14159265358979 * 440.0 * double(i) / 16000));
  auto header = audio::mono16_header(16000, n);
  std::vector<std::uint8_t> bytes(header.begin(), header.end());
  audio::append_le16(samples, bytes);
  std::ofstream(file, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return file;
}

// The tray stand-in that also keeps every tooltip it was given.
class TitleRecordingTray : public platform::TrayIconStandin {
 public:
  using TrayIconStandin::TrayIconStandin;
  void set_title(const std::string& title) override {
    {
      std::lock_guard lock(titles_mutex_);
      titles_.push_back(title);
    }
    TrayIconStandin::set_title(title);
  }
  std::vector<std::string> titles() const {
    std::lock_guard lock(titles_mutex_);
    return titles_;
  }

 private:
  mutable std::mutex titles_mutex_;
  std::vector<std::string> titles_;
};

struct AppOptions {
  nlohmann::ordered_json settings = nlohmann::ordered_json::object();  // laid over the defaults
  std::optional<std::string> settings_text;                            // set: the settings file's bytes instead
  bool model_present = true;
  std::string base_url;  // set: models come from there
  bool microphone_works = true;
  core::MonotonicClock monotonic;                       // empty: the loop's manual time
  bool real_engine = false;                             // the Whisper engine loads the model instead of the script
  std::optional<std::chrono::seconds> recording_limit;  // empty: the application's own
  std::function<void(const std::filesystem::path& dir)> before_start;  // runs before the application is made
};

class AppHarness {
 public:
  using Options = AppOptions;

  explicit AppHarness(Options options = {}) : dir(scratch.path()) {
    storage::SettingsJson record = storage::DEFAULT_SETTINGS();
    record["model"] = "tiny";
    for (auto& [key, value] : options.settings.items()) record[key] = value;
    storage::save_settings(record, dir / "settings.json");
    std::string model = record["model"].is_string() ? record["model"].get<std::string>() : "tiny";
    if (options.settings_text) {
      std::ofstream(dir / "settings.json", std::ios::binary) << *options.settings_text;
      model = storage::resolve_model("auto");  // what the defaults will ask for
    }
    if (options.model_present) place_model_files(dir / "models", model);

    audio = std::make_shared<audio::AudioBackendStandin>();
    audio->devices.push_back(audio::DeviceStandin("Built-in Microphone", 0, 1, 16000.0));
    audio->default_input = 0;
    if (!options.microphone_works) {
      audio->devices[0].refuse_every_rate = true;
    }
    hotkeys = std::make_shared<platform::HotkeyServiceStandin>();

    core::NalforApp::Wiring wiring;
    auto root = std::make_unique<platform::EventLoopStandin>("Nalfor", platform::EventLoopStandin::Time::manual);
    loop = root.get();
    driver = std::make_unique<test_support::ManualLoop>(*loop);
    wiring.root = std::move(root);
    wiring.monotonic = options.monotonic ? options.monotonic : core::MonotonicClock([this] {
      return 1000.0 + std::chrono::duration<double>(loop->now()).count();
    });
    wiring.overlay = [this](platform::EventLoop&) {
      auto window = std::make_unique<platform::OverlayWindowStandin>();
      overlay = window.get();
      return window;
    };
    wiring.tray = [this](const std::string& name, platform::RgbaImage image, const std::string& title,
                         platform::MenuCallback menu) {
      auto icon = std::make_unique<TitleRecordingTray>(name, std::move(image), title, std::move(menu));
      tray = icon.get();
      return icon;
    };
    wiring.audio_backend = audio;
    wiring.temp_folder = dir / "tmp";
    wiring.failed_recordings = dir / "failed recordings";
    wiring.recording_limit = options.recording_limit;
    std::filesystem::create_directories(wiring.temp_folder);
    // Faster than real time, but never no pause at all: a recording must span
    // several turns of the loop for the overlay to see its levels. (MinGW's
    // sleep rounds anything under a millisecond down to none.)
    wiring.audio_pause = [this](std::chrono::microseconds) {
      ++fed_blocks;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    hotkey::HotkeyManager::Seams seams;
    seams.hotkeys = hotkeys;
    seams.layout = std::make_shared<platform::UsKeyboardLayoutStandin>();
    seams.verdict_timeout = std::chrono::milliseconds(5000);
    wiring.hotkey_seams = seams;
    wiring.desktop = std::make_shared<output::Desktop>(output::Desktop{clipboard, keyboard, sleeper});
    wiring.model_services.models_dir = dir / "models";
    if (!options.real_engine) wiring.model_services.factory = scripted_factory();
    // A test never reaches the network: without a server of its own, a
    // download finds nothing listening on this machine.
    wiring.model_services.download_options.base_url =
        options.base_url.empty() ? std::string("http://127.0.0.1:9") : options.base_url;
    wiring.model_services.download_options.pause = [](int) {};
    // The model's preparation is joined with the workers, before the scratch
    // folder goes: it never outlives the test that started it.
    wiring.model_services.launch = [this](std::function<void()> work) {
      std::lock_guard lock(workers_mutex);
      workers.emplace_back(std::move(work));
    };
    wiring.run_key = run_key;
    wiring.shell = shell;
    wiring.dialogs = dialogs;
    wiring.settings_file = dir / "settings.json";
    wiring.history_file = dir / "history.json";
    wiring.icons_dir = dir / "icons";
    wiring.executable = dir / "Nalfor.exe";
    wiring.launch_worker = [this](std::function<void()> work) {
      std::lock_guard lock(workers_mutex);
      if (hold_workers) {
        held_workers.push_back(std::move(work));
      } else {
        workers.emplace_back(std::move(work));
      }
    };
    if (options.before_start) options.before_start(dir);
    app = std::make_unique<core::NalforApp>(std::move(wiring));
  }

  ~AppHarness() {
    {
      // A test that failed with the model's loading held must not hang here.
      SpeechScript& script = SpeechScript::get();
      std::lock_guard lock(script.mutex);
      script.load_gate_open = true;
    }
    SpeechScript::get().gate.notify_all();
    join_workers();
    app.reset();
  }

  // Starts the workers held back while hold_workers was set.
  void release_workers() {
    std::lock_guard lock(workers_mutex);
    hold_workers = false;
    for (auto& work : held_workers) workers.emplace_back(std::move(work));
    held_workers.clear();
  }

  void join_workers() {
    release_workers();
    std::vector<std::thread> running;
    {
      std::lock_guard lock(workers_mutex);
      running.swap(workers);
    }
    for (auto& t : running) t.join();
  }

  // run()'s start steps without entering the loop: the tray, the hotkey, the model.
  void start() { app->start(); }

  // The application's loop on manual time: a turn, a span a turn at a time,
  // turns until something holds.
  static constexpr std::chrono::milliseconds TURN = test_support::ManualLoop::TURN;
  void turn() { driver->turn(); }
  bool pump_until(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(20)) {
    return driver->pump_until(done, limit);
  }
  void pass(std::chrono::milliseconds span) { driver->pass(span); }

  // Alt+Space on the desktop: a short press (down and up), or the key going
  // down and, later, up. Each returns once the hotkey thread has handled it.
  static constexpr platform::Chord ALT_SPACE{platform::Modifiers::alt, 0x20};
  bool press() { return handled(hotkeys->tap(ALT_SPACE)); }
  bool hold() { return handled(hotkeys->press(ALT_SPACE)); }
  bool release() { return handled(hotkeys->release(ALT_SPACE)); }
  bool handled(bool delivered) {
    hotkeys->drain();
    return delivered;
  }

  std::string field() const {
    std::u16string units = keyboard.field();
    std::string out;
    for (char16_t u : units) out += static_cast<char>(u);  // the tests dictate ASCII
    return out;
  }

  // Turns the loop until the model has said "Nalfor is ready" in a balloon.
  bool pump_until_ready() {
    return pump_until([&] {
      auto titles = balloon_titles();
      return std::find(titles.begin(), titles.end(), "Nalfor is ready") != titles.end();
    });
  }

  std::vector<std::string> balloon_titles() const {
    std::vector<std::string> titles;
    for (const auto& b : tray->balloons()) titles.push_back(b.title);
    return titles;
  }

  test_support::ScratchDir scratch{"app"};  // first made, last removed
  std::filesystem::path dir;
  std::shared_ptr<audio::AudioBackendStandin> audio;
  std::shared_ptr<platform::HotkeyServiceStandin> hotkeys;
  platform::ClipboardStandin clipboard;
  platform::KeyboardOutputStandin keyboard{&clipboard};
  platform::SleeperStandin sleeper;
  std::shared_ptr<platform::UserRegistryKeyStandin> run_key = std::make_shared<platform::UserRegistryKeyStandin>();
  std::shared_ptr<platform::ShellLauncherStandin> shell = std::make_shared<platform::ShellLauncherStandin>();
  std::shared_ptr<platform::DialogsStandin> dialogs = std::make_shared<platform::DialogsStandin>();
  std::atomic<int> fed_blocks{0};
  platform::EventLoopStandin* loop = nullptr;
  std::unique_ptr<test_support::ManualLoop> driver;
  platform::OverlayWindowStandin* overlay = nullptr;
  TitleRecordingTray* tray = nullptr;
  std::mutex workers_mutex;
  std::vector<std::thread> workers;
  bool hold_workers = false;  // set on the test thread, which also runs the loop
  std::vector<std::function<void()>> held_workers;
  std::unique_ptr<core::NalforApp> app;
};

}  // namespace nalfor::testing
