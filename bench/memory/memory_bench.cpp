// The application's memory over 200 dictation cycles, in process on the
// stand-ins (desktop, microphone fed from a WAV file, a scripted speech model
// in place of the engine): prints the resident set and the heap in use after
// 10 cycles and after 200. A leak per cycle shows as growth between the two.
//
//   bench_memory [CYCLES]     (default 200)
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "audio/audio_backend_standin.h"
#include "audio/wav.h"
#include "core/app.h"
#include "hotkey/hotkey_manager.h"
#include "platform/environment.h"
#include "platform/keyboard_output.h"
#include "platform/sleeper.h"
#include "platform/standin/clipboard_standin.h"
#include "platform/standin/event_loop_standin.h"
#include "platform/standin/hotkey_service_standin.h"
#include "platform/standin/keyboard_layout_standin.h"
#include "platform/standin/overlay_window_standin.h"
#include "platform/standin/shell_launcher_standin.h"
#include "platform/standin/tray_icon_standin.h"
#include "platform/standin/user_registry_key_standin.h"
#include "speech/model_download.h"
#include "speech/whisper/whisper.h"
#include "storage/settings.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace fs = std::filesystem;
using namespace nalfor;
using namespace std::chrono_literals;

// One turn of the GUI loop in manual time.
constexpr std::chrono::milliseconds TURN{30};

namespace {

// Says the same sentence for every recording.
class ScriptedModel : public whisper::Model {
 public:
  // Both the audio and the options are ignored and the segment callback is never called, so the
  // returned value is the only way the text reaches the caller. Its length is the same in each
  // cycle, which keeps the cycles comparable.
  whisper::Transcription transcribe(std::span<const float>, const whisper::DecodeOptions&,
                                    const std::function<void(const whisper::Segment&)>&) override {
    whisper::Transcription result;
    result.segments.push_back({0.0, 1.0, " Please insert this sentence into the notes. ", {}, 0.0, 0.0});
    return result;
  }
  bool is_multilingual() const override { return true; }
};

// A keyboard that takes every event and a sleeper that returns at once, both
// keeping no record: the stand-ins record each call for tests to inspect, which
// would read here as growth of the application.
class QuietKeyboard final : public platform::KeyboardOutput {
 public:
  // Returning the full count tells the caller that no stroke was refused.
  std::size_t send(std::span<const platform::KeyStroke> strokes) override { return strokes.size(); }
  bool is_down(platform::Key) override { return false; }
  platform::InputTarget target() override { return {}; }
};

class QuietSleeper final : public platform::Sleeper {
 public:
  void sleep(double) override {}
};

// Finds the VmRSS line and lets atol skip the blanks after the six-character label and stop at the
// unit: "VmRSS:   51234 kB" gives 51234. Returns -1 when the file can't be read or has no such
// line.
long resident_kb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

// Bytes in allocated chunks, in whole KB. mallinfo2 exists from glibc 2.33 on; elsewhere the
// result is -1, which main takes as a sign to leave out the heap line.
long heap_in_use_kb() {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 33))
  return static_cast<long>(mallinfo2().uordblks / 1024);
#else
  return -1;
#endif
}

// Writes a 440 Hz mono tone at 16 kHz; 1.0 second gives 16,000 samples. The peak of 8000 stays
// well inside the 16-bit range. The temporary stream closes at the end of its statement, so the
// file is complete on return.
void write_tone(const fs::path& file, double seconds) {
  std::size_t n = static_cast<std::size_t>(seconds * 16000);
  std::vector<std::int16_t> samples(n);
  for (std::size_t i = 0; i < n; ++i)
    samples[i] = static_cast<std::int16_t>(8000 * std::sin(2 * 3.14159265358979 * 440.0 * double(i) / 16000));
  std::vector<std::uint8_t> bytes = audio::encode_mono16(16000, samples);
  std::ofstream(file, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace

int main(int argc, char** argv) {
  // At least 10 cycles, because the baseline is taken after the tenth: an argument of 3, or one
  // that is not a number, runs 10.
  const int cycles = argc > 1 ? std::max(10, std::atoi(argv[1])) : 200;
  const fs::path dir = platform::temp_dir() / ("nalfor-memory-bench-" + std::to_string(platform::process_id()));
  fs::remove_all(dir);
  fs::create_directories(dir / "tmp");

  storage::SettingsJson record = storage::DEFAULT_SETTINGS();
  record["model"] = "tiny";
  storage::save_settings(record, dir / "settings.json");
  fs::path model_dir = speech::model_dir(dir / "models", "tiny");
  fs::create_directories(model_dir);
  // Each required entry lists alternative file names, and creating the first satisfies it. The
  // content hardly matters, as the model factory below opens none of these files.
  for (const auto& alternatives : speech::repository_for("tiny").required)
    std::ofstream(model_dir / alternatives.front()) << "{}";
  write_tone(dir / "phrase.wav", 1.0);
  platform::set_env("NALFOR_TEST_INPUT_WAV", platform::path_to_utf8(dir / "phrase.wav"));

  auto audio = std::make_shared<audio::AudioBackendStandin>();
  audio->devices.push_back(audio::DeviceStandin("Built-in Microphone", 0, 1, 16000.0));
  audio->default_input = 0;
  auto registrar = std::make_shared<platform::HotkeyServiceStandin>();
  // These objects, the counter and the worker list are used by reference from the wiring, so they
  // are declared outside the block that holds the app and outlive it.
  platform::ClipboardStandin clipboard;
  QuietKeyboard keyboard;
  QuietSleeper sleeper;
  std::atomic<int> fed_blocks{0};
  std::mutex workers_mutex;
  std::vector<std::thread> workers;

  core::NalforApp::Wiring wiring;
  auto root = std::make_unique<platform::EventLoopStandin>("Nalfor", platform::EventLoopStandin::Time::manual);
  // Ownership of the loop moves into the wiring and then to the app, so this pointer is for use
  // only while the app lives.
  platform::EventLoopStandin* loop = root.get();
  wiring.root = std::move(root);
  // The app's clock follows the loop's manual time and stands still between turns; 34 turns move
  // it by 1.02 s however long they really take.
  wiring.monotonic = [loop] { return 1000.0 + std::chrono::duration<double>(loop->now()).count(); };
  wiring.overlay = [](platform::EventLoop&) { return std::make_unique<platform::OverlayWindowStandin>(); };
  wiring.tray = [](const std::string& name, platform::RgbaImage image, const std::string& title,
                   platform::MenuCallback menu) {
    return std::make_unique<platform::TrayIconStandin>(name, std::move(image), title, std::move(menu));
  };
  wiring.audio_backend = audio;
  wiring.temp_folder = dir / "tmp";
  // Counts the pauses so that a cycle can tell that audio is flowing. The requested length is
  // ignored for a short real sleep, which keeps a recording from taking as long as speech would.
  wiring.audio_pause = [&fed_blocks](std::chrono::microseconds) {
    ++fed_blocks;
    std::this_thread::sleep_for(200us);
  };
  hotkey::HotkeyManager::Seams seams;
  seams.hotkeys = registrar;
  seams.layout = std::make_shared<platform::UsKeyboardLayoutStandin>();
  wiring.hotkey_seams = seams;
  wiring.desktop = std::make_shared<output::Desktop>(output::Desktop{clipboard, keyboard, sleeper});
  wiring.model_services.models_dir = dir / "models";
  wiring.model_services.factory = [](const speech::ModelRequest&) -> speech::ModelPtr {
    return std::make_shared<ScriptedModel>();
  };
  wiring.run_key = std::make_shared<platform::UserRegistryKeyStandin>();
  wiring.shell = std::make_shared<platform::ShellLauncherStandin>();
  wiring.settings_file = dir / "settings.json";
  wiring.history_file = dir / "history.json";
  wiring.icons_dir = dir / "icons";
  wiring.executable = dir / "Nalfor.exe";
  // Threads are kept rather than detached so that each cycle can join its own before memory is
  // read.
  wiring.launch_worker = [&](std::function<void()> work) {
    std::lock_guard lock(workers_mutex);
    workers.emplace_back(std::move(work));
  };

  int failures = 0;
  {
    core::NalforApp app(std::move(wiring));
    auto turn = [&] { loop->advance(TURN); };
    // Manual time moves only when turned, so each try advances the loop by 30 ms, tests the
    // condition, then sleeps 1 ms of real time to let the workers progress. The 20 s limit is real
    // time; false means it ran out.
    auto pump_until = [&](const std::function<bool()>& done) {
      auto end = std::chrono::steady_clock::now() + 20s;
      while (std::chrono::steady_clock::now() < end) {
        turn();
        if (done()) return true;
        std::this_thread::sleep_for(1ms);
      }
      return false;
    };
    // Rounds up to whole turns: 1000 ms takes 34 turns, or 1020 ms, while 600 ms takes exactly 20.
    auto pass = [&](std::chrono::milliseconds span) {
      for (auto t = 0ms; t < span; t += TURN) turn();
    };
    // The list is swapped out under the lock and joined without it, so a worker that launches
    // another while being joined can't deadlock on the mutex.
    auto join_workers = [&] {
      std::vector<std::thread> running;
      {
        std::lock_guard lock(workers_mutex);
        running.swap(workers);
      }
      for (auto& t : running) t.join();
    };
    auto press = [&] { return registrar->tap({platform::Modifiers::alt, 0x20}); };

    app.start();
    if (!pump_until([&] { return app.models().in_use().ready(); })) {
      std::fprintf(stderr, "bench_memory: the model never became ready\n");
      return 1;
    }
    pass(3000ms);

    // One dictation: press, record, press again, wait for idle. A step that fails or times out
    // ends the cycle with false, and the caller counts it and carries on.
    auto cycle = [&] {
      if (!press() || !pump_until([&] { return app.cycle().state() == core::DictationState::recording; })) return false;
      // Read only once recording has begun, so the wait is for 20 further blocks: from 57 it lasts
      // until 77.
      int start = fed_blocks.load();
      if (!pump_until([&] { return fed_blocks.load() - start >= 20; })) return false;
      pass(1000ms);
      if (!press() || !pump_until([&] { return app.cycle().state() == core::DictationState::idle; })) return false;
      // The idle state can show before a worker thread has finished, and an unjoined thread would
      // still hold its stack when memory is read.
      join_workers();
      pass(600ms);  // past the hotkey's debounce and the clipboard's restore
      return true;
    };
    long rss10 = 0, heap10 = 0;
    auto started = std::chrono::steady_clock::now();
    for (int i = 1; i <= cycles; ++i) {
      if (!cycle()) ++failures;
      // The baseline comes after ten cycles so that memory taken once, on first use, isn't counted
      // as growth.
      if (i == 10) {
        rss10 = resident_kb();
        heap10 = heap_in_use_kb();
      }
    }
    long rss_end = resident_kb(), heap_end = heap_in_use_kb();
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::printf("dictation cycles: %d in %.1f s (%d failed)\n", cycles, seconds, failures);
    std::printf("resident set: %ld KB after 10 cycles, %ld KB after %d (%+ld KB)\n", rss10, rss_end, cycles,
                rss_end - rss10);
    if (heap10 >= 0)
      std::printf("heap in use:  %ld KB after 10 cycles, %ld KB after %d (%+ld KB)\n", heap10, heap_end, cycles,
                  heap_end - heap10);
    // Quitting comes before the app is destroyed, with four more turns for whatever it leaves on
    // the loop.
    app.quit();
    pass(100ms);
  }
  std::error_code ec;
  // With an error code, a folder that can't be deleted neither throws nor changes the result.
  fs::remove_all(dir, ec);
  // Only failed cycles make the exit status 1; memory growth is printed but not judged.
  return failures == 0 ? 0 : 1;
}
