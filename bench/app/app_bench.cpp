// A whole dictation in process, on the stand-ins, with the real Whisper engine on
// a generated base-size model: the time from the second press of the shortcut to
// the text in the focused field, and the overlay's tick intervals while the
// transcription runs (the GUI thread must keep animating meanwhile).
//
//   bench_app [runs]        (default 3; needs /usr/bin/python3 with numpy and espeak-ng)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "audio/audio_backend_standin.h"
#include "core/app.h"
#include "hotkey/hotkey_manager.h"
#include "platform/environment.h"
#include "platform/standin/clipboard_standin.h"
#include "platform/standin/event_loop_standin.h"
#include "platform/standin/hotkey_service_standin.h"
#include "platform/standin/keyboard_output_standin.h"
#include "platform/standin/keyboard_layout_standin.h"
#include "platform/standin/overlay_window_standin.h"
#include "platform/standin/shell_launcher_standin.h"
#include "platform/standin/sleeper_standin.h"
#include "platform/standin/tray_icon_standin.h"
#include "platform/standin/user_registry_key_standin.h"
#include "speech/model_download.h"
#include "storage/settings.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// Notes the time of every bar move: one tick moves all the bars at once.
class TimedCanvas : public nalfor::platform::Canvas {
 public:
  explicit TimedCanvas(Canvas& inner) : inner_(inner) {}
  ItemId add_rectangle(const nalfor::platform::CanvasRect& box, const std::string& fill, const std::string& outline,
                       int width) override {
    return inner_.add_rectangle(box, fill, outline, width);
  }
  ItemId add_oval(const nalfor::platform::CanvasRect& box, const std::string& fill, const std::string& outline,
                  int width) override {
    return inner_.add_oval(box, fill, outline, width);
  }
  ItemId add_text(double x, double y, const std::string& text, const std::string& colour,
                  const nalfor::platform::CanvasFont& font) override {
    return inner_.add_text(x, y, text, colour, font);
  }
  void move(ItemId item, const nalfor::platform::CanvasRect& box) override {
    // The time is taken before the lock, so a wait while the driver thread reads the list does not
    // shift it.
    const auto now = Clock::now();
    {
      std::lock_guard lock(mutex);
      // One tick moves the bars in a quick burst, so only a move more than 2 ms after the last
      // noted one opens a new tick. Moves at 0, 0.1, 0.3 and 33 ms leave 0 and 33 in the list.
      if (moves.empty() || now - moves.back() > 2ms) moves.push_back(now);
    }
    inner_.move(item, box);
  }
  void set_fill(ItemId item, const std::string& colour) override { inner_.set_fill(item, colour); }
  void set_text(ItemId item, const std::string& text) override { inner_.set_text(item, text); }

  // Public because the reader must hold it too: dictate_once goes through moves on the driver
  // thread while the GUI thread may still be adding to it.
  std::mutex mutex;
  std::vector<Clock::time_point> moves;  // the first move of each tick

 private:
  // Held by reference, so the wrapped canvas has to outlive this object; the member order in
  // TimedOverlay sees to that.
  Canvas& inner_;
};

class TimedOverlay : public nalfor::platform::OverlayWindow {
 public:
  TimedOverlay() : canvas_(inner_.canvas()) {}
  nalfor::platform::Canvas& canvas() override { return canvas_; }
  std::optional<int> screen_width() const override { return inner_.screen_width(); }
  void place(int x, int y, int w, int h) override { inner_.place(x, y, w, h); }
  bool set_opacity(double alpha) override { return inner_.set_opacity(alpha); }
  void* native_handle() const override { return inner_.native_handle(); }
  std::optional<std::string> apply_no_activate_styles() override { return inner_.apply_no_activate_styles(); }
  void show_no_activate() override { inner_.show_no_activate(); }
  void show() override { inner_.show(); }
  void hide() override { inner_.hide(); }
  // The concrete type, for the mutex and the list of moves, which the Canvas interface does not
  // have.
  TimedCanvas& timed() { return canvas_; }

 private:
  // Must stay declared before canvas_: members are built in this order, and canvas_ is built on a
  // reference taken from inner_.
  nalfor::platform::OverlayWindowStandin inner_;
  TimedCanvas canvas_;
};

// The command goes through the shell, so callers put quotes around their paths. Any status but 0
// counts as failure.
bool run_command(const std::string& command) { return std::system(command.c_str()) == 0; }

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0.0;
  std::sort(values.begin(), values.end());
  const auto index = static_cast<std::size_t>(p * double(values.size() - 1) + 0.5);
  return values[std::min(index, values.size() - 1)];
}

struct Run {
  double press_to_text_s = 0;
  // Only the intervals that lie wholly between the second press and the end of the wait.
  std::vector<double> tick_ms;
  std::string text;
};

// Builds a new application, runs its GUI loop on the calling thread and lets a second thread play
// the user. The model load is part of each call but stays outside the measured time.
Run dictate_once(const fs::path& work, const fs::path& models, double phrase_s) {
  // The clock count gives each run its own folder, so settings and history from one run do not
  // reach the next.
  const fs::path dir = work / ("run-" + std::to_string(Clock::now().time_since_epoch().count()));
  fs::create_directories(dir / "tmp");
  nalfor::storage::SettingsJson record = nalfor::storage::DEFAULT_SETTINGS();
  record["model"] = "base";
  record["threads"] = 2;
  nalfor::storage::save_settings(record, dir / "settings.json");

  auto audio = std::make_shared<nalfor::audio::AudioBackendStandin>();
  audio->devices.push_back(nalfor::audio::DeviceStandin("Built-in Microphone", 0, 1, 16000.0));
  audio->default_input = 0;
  auto registrar = std::make_shared<nalfor::platform::HotkeyServiceStandin>();
  nalfor::platform::ClipboardStandin clipboard;
  nalfor::platform::KeyboardOutputStandin keyboard{&clipboard};
  nalfor::platform::SleeperStandin sleeper;

  nalfor::core::NalforApp::Wiring wiring;
  auto root = std::make_unique<nalfor::platform::EventLoopStandin>("Nalfor");
  wiring.root = std::move(root);
  // Set when the application calls the factory below. The window belongs to the application, so
  // this pointer is used only while the application is alive.
  TimedOverlay* overlay = nullptr;
  wiring.overlay = [&](nalfor::platform::EventLoop&) {
    auto window = std::make_unique<TimedOverlay>();
    overlay = window.get();
    return window;
  };
  wiring.tray = [](const std::string& name, nalfor::platform::RgbaImage image, const std::string& title,
                   nalfor::platform::MenuCallback menu) {
    return std::make_unique<nalfor::platform::TrayIconStandin>(name, std::move(image), title, std::move(menu));
  };
  wiring.audio_backend = audio;
  wiring.temp_folder = dir / "tmp";
  nalfor::hotkey::HotkeyManager::Seams seams;
  seams.hotkeys = registrar;
  seams.layout = std::make_shared<nalfor::platform::UsKeyboardLayoutStandin>();
  wiring.hotkey_seams = seams;
  wiring.desktop = std::make_shared<nalfor::output::Desktop>(nalfor::output::Desktop{clipboard, keyboard, sleeper});
  wiring.model_services.models_dir = models;
  wiring.run_key = std::make_shared<nalfor::platform::UserRegistryKeyStandin>();
  wiring.shell = std::make_shared<nalfor::platform::ShellLauncherStandin>();
  wiring.settings_file = dir / "settings.json";
  wiring.history_file = dir / "history.json";
  wiring.icons_dir = dir / "icons";
  wiring.executable = dir / "Nalfor.exe";
  nalfor::core::NalforApp app(std::move(wiring));

  Run run;
  // A thread of its own, because app.run() keeps this one busy until the driver asks it to quit.
  std::thread driver([&] {
    // The model loads in the background first; a dictation would wait for it.
    while (!app.models().in_use().ready()) std::this_thread::sleep_for(10ms);
    const auto press = [&] { registrar->tap({nalfor::platform::Modifiers::alt, 0x20}); };
    press();
    // Leaves the recording open for the length of the phrase plus 400 ms: a phrase of 5.2 s gives
    // a wait of 5600 ms.
    std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<int>(phrase_s * 1000) + 400));
    // Read before the tap, so the handling of the press itself is part of the latency.
    const auto second = Clock::now();
    press();
    // Until the text arrives, or the cycle is back to idle without any.
    bool transcribing_seen = false;
    // Polling with a 1 ms sleep limits how finely the latency is resolved. After 300 s the wait is
    // given up.
    while (keyboard.field().empty() && Clock::now() - second < 300s) {
      const std::string label = app.status_line().tray_status_label();
      // Idle ends the wait only once transcription has been seen, so an idle label read too early
      // is not taken for a finished cycle.
      if (label == "Nalfor - Transcribing...") transcribing_seen = true;
      if (transcribing_seen && label == "Nalfor - Idle") break;
      std::this_thread::sleep_for(1ms);
    }
    // Text, idle without text and timeout all end here, so a run without text still gets a time;
    // its empty text in the printout tells it apart.
    const auto inserted = Clock::now();
    run.press_to_text_s = std::chrono::duration<double>(inserted - second).count();
    // Plain ASCII is kept and every other UTF-16 unit becomes a question mark, so a surrogate pair
    // prints two.
    for (char16_t unit : keyboard.field()) run.text += unit < 0x80 ? static_cast<char>(unit) : '?';
    {
      std::lock_guard lock(overlay->timed().mutex);
      const auto& moves = overlay->timed().moves;
      // Both ends must lie in the window. With the press at 1000 ms and moves at 990, 1023 and
      // 1056, only the 33 ms from 1023 to 1056 counts.
      for (std::size_t i = 1; i < moves.size(); ++i)
        if (moves[i - 1] >= second && moves[i] <= inserted)
          run.tick_ms.push_back(std::chrono::duration<double, std::milli>(moves[i] - moves[i - 1]).count());
    }
    // Quitting is handed to the GUI thread, and comes last because the overlay and the status line
    // are read before it.
    app.gui().ui_call([&app] { app.quit(); });
  });
  app.run();
  // The driver writes run and uses the locals above, so it must have ended before any of them is
  // returned or destroyed.
  driver.join();
  std::error_code ignored;
  fs::remove_all(dir, ignored);
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  // atoi gives 0 for text that is not a number, which is raised to one run; later code relies on
  // there being at least one.
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const fs::path work =
      fs::temp_directory_path() / ("nalfor_bench_app_" + std::to_string(nalfor::platform::process_id()));
  fs::create_directories(work);

  // A phrase of about 5 s and a base-size model with generated weights.
  const fs::path phrase = work / "phrase.wav";
  if (!run_command("espeak-ng -s 150 -w '" + phrase.string() +
                   "' 'Please put this sentence into the notes, then read it back to me so I can check it.'")) {
    std::fprintf(stderr, "espeak-ng is needed for the phrase\n");
    return 1;
  }
  const fs::path generated = work / "generated";
  std::printf("generating a base-size model...\n");
  // Shows the message before the slow generator starts, even when stdout is a pipe and therefore
  // buffered.
  std::fflush(stdout);
  // The fixed seed is meant to keep the weights the same between benches. Only stdout is dropped,
  // so the generator's error messages stay visible.
  if (!run_command("/usr/bin/python3 '" NALFOR_SOURCE_DIR "/tools/make_whisper_model.py' --out '" + generated.string() +
                   "' --dims base --seed 5 > /dev/null")) {
    std::fprintf(stderr, "the model generator (python3 with numpy) failed\n");
    return 1;
  }
  const fs::path models = work / "models";
  // The folder for "base" under the models folder, matching the model name and models_dir that
  // dictate_once sets.
  const fs::path model_dir = nalfor::speech::model_dir(models, "base");
  fs::create_directories(model_dir);
  for (const auto& entry : fs::directory_iterator(generated))
    fs::copy_file(entry.path(), model_dir / entry.path().filename());

  std::ifstream wav(phrase, std::ios::binary);
  char header[44] = {};
  wav.read(header, 44);
  std::uint32_t byte_rate = 0;
  std::memcpy(&byte_rate, header + 28, 4);
  // Length is the data after the 44-byte header divided by the byte rate stored at offset 28. At
  // 44100 bytes per second, a file of 220544 bytes lasts 220500 / 44100 = 5 s.
  const double phrase_s = double(fs::file_size(phrase) - 44) / byte_rate;

  nalfor::platform::set_env("NALFOR_TEST_INPUT_WAV", phrase.string());
  std::printf("phrase %.2f s, model base (generated, float16 weights as published), 2 threads, %d runs\n", phrase_s,
              runs);
  std::vector<double> latencies;
  // Intervals of all runs go into one pool, so a run with more ticks weighs more in the final
  // figures.
  std::vector<double> ticks;
  for (int i = 0; i < runs; ++i) {
    Run run = dictate_once(work, models, phrase_s);
    latencies.push_back(run.press_to_text_s);
    ticks.insert(ticks.end(), run.tick_ms.begin(), run.tick_ms.end());
    std::printf("run %d: second press to text %.3f s, %zu ticks meanwhile (median %.1f ms, p95 %.1f ms), text \"%s\"\n",
                i + 1, run.press_to_text_s, run.tick_ms.size(), percentile(run.tick_ms, 0.5),
                percentile(run.tick_ms, 0.95), run.text.c_str());
  }
  std::printf("second press to text inserted: median %.3f s, min %.3f s, max %.3f s\n", percentile(latencies, 0.5),
              *std::min_element(latencies.begin(), latencies.end()),
              *std::max_element(latencies.begin(), latencies.end()));
  // Unlike the latencies, the ticks can be empty, hence the check before max_element is
  // dereferenced.
  std::printf(
      "overlay tick interval while transcribing: median %.1f ms, p95 %.1f ms, max %.1f ms (%zu intervals; "
      "the timer asks for 33 ms)\n",
      percentile(ticks, 0.5), percentile(ticks, 0.95),
      ticks.empty() ? 0.0 : *std::max_element(ticks.begin(), ticks.end()), ticks.size());
  std::error_code ignored;
  fs::remove_all(work, ignored);
  return 0;
}
