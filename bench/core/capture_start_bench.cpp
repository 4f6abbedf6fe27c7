// From the shortcut press to the first captured sample in the recorder, through
// the application as it runs, broken down where the time goes:
//   - the hotkey thread reports the chord (DictationCycle::on_hotkey) and the GUI thread takes
//     the press from the UI queue;
//   - the recorder asks for the device's name and default rate, opens the input
//     stream and starts it;
//   - the audio thread delivers the first block into the recorder;
//   - the recording look appears (the GUI thread is told through the UI queue).
// Each run is a hold-mode press and a quick release, which discards the
// recording. The system's event loop and overlay serve in both builds; the audio
// comes from the stand-in device by default on Linux (the program's own share of
// the time) and from the system's PortAudio in the Windows build (under Wine:
// the prefix's sound driver, which needs an ALSA device to list any input).
//
//   bench_capture_start [runs] [standin|system]   (default 20 runs; standin on Linux)
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "audio/audio_backend.h"
#include "audio/recorder.h"
#include "audio/audio_backend_standin.h"
#include "core/app.h"
#include "platform/environment.h"
#include "platform/overlay_window.h"
#include "shell/waveform_window.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// One point on the road of a press; each run notes it once, on whichever thread
// gets there first (or, with note_last, the latest time).
class Mark {
 public:
  void reset() { ns_.store(0); }
  void note() {
    std::int64_t unset = 0;
    ns_.compare_exchange_strong(unset, now_ns());
  }
  void note_last() { ns_.store(now_ns()); }
  bool noted() const { return ns_.load() != 0; }
  std::int64_t ns() const { return ns_.load(); }

 private:
  std::atomic<std::int64_t> ns_{0};
};

struct Road {
  std::atomic<bool> armed{false};
  Mark press, gui, query, open_begin, open_end, start_begin, start_end, first_callback, first_stored, look_begin, shown,
      hidden;
  std::atomic<int> attempts{0};
  std::atomic<int> rate{0};
  std::atomic<double> first_block_age_s{0.0};
  std::atomic<bool> library_times{false};

  void reset() {
    for (Mark* m : {&press, &gui, &query, &open_begin, &open_end, &start_begin, &start_end, &first_callback,
                    &first_stored, &look_begin, &shown, &hidden})
      m->reset();
    attempts = 0;
    library_times = false;
    first_block_age_s = 0.0;
  }
};

Road road;

// The stream as the recorder sees it, with its start timed.
class TimedStream : public nalfor::audio::InputStream {
 public:
  explicit TimedStream(std::unique_ptr<nalfor::audio::InputStream> inner) : inner_(std::move(inner)) {}
  void start() override {
    if (road.armed) road.start_begin.note();
    inner_->start();
    if (road.armed) road.start_end.note_last();
  }
  void stop() override { inner_->stop(); }
  void close() override { inner_->close(); }

 private:
  std::unique_ptr<nalfor::audio::InputStream> inner_;
};

// The audio library as the recorder sees it: every query, the opening of the
// stream and the first block are timed.
class TimedBackend : public nalfor::audio::AudioBackend {
 public:
  explicit TimedBackend(std::shared_ptr<nalfor::audio::AudioBackend> inner) : inner_(std::move(inner)) {}

  template <class Query>
  static auto queried(Query query) -> decltype(query()) {
    if (road.armed) road.query.note();
    return query();
  }

  int device_count() override {
    return queried([&] { return inner_->device_count(); });
  }
  nalfor::audio::DeviceInfo device_info(int index) override {
    return queried([&] { return inner_->device_info(index); });
  }
  int host_api_count() override {
    return queried([&] { return inner_->host_api_count(); });
  }
  std::string host_api_name(int index) override {
    return queried([&] { return inner_->host_api_name(index); });
  }
  std::optional<int> default_input_device() override {
    return queried([&] { return inner_->default_input_device(); });
  }

  std::unique_ptr<nalfor::audio::InputStream> open_input_stream(std::optional<int> device, int sample_rate,
                                                                int channels, unsigned long frames_per_buffer,
                                                                nalfor::audio::BlockCallback callback) override {
    if (road.armed) {
      road.query.note();
      road.open_begin.note();
      ++road.attempts;
    }
    auto timed = [callback = std::move(callback)](const std::int16_t* samples, std::size_t frames, int channels_,
                                                  const nalfor::audio::StreamTime& time,
                                                  nalfor::audio::StreamStatus status) {
      const bool first = road.armed && !road.first_callback.noted();
      if (first) {
        road.first_callback.note();
        if (time.current_time != 0.0 || time.input_adc_time != 0.0) {
          road.first_block_age_s = time.current_time - time.input_adc_time;
          road.library_times = true;
        }
      }
      callback(samples, frames, channels_, time, status);
      if (first) road.first_stored.note();
    };
    auto stream = inner_->open_input_stream(device, sample_rate, channels, frames_per_buffer, std::move(timed));
    if (road.armed) {
      road.open_end.note_last();
      road.rate = sample_rate;
    }
    return std::make_unique<TimedStream>(std::move(stream));
  }

 private:
  std::shared_ptr<nalfor::audio::AudioBackend> inner_;
};

// The system's overlay, with the moments it is shown and hidden noted.
class TimedOverlay : public nalfor::platform::OverlayWindow {
 public:
  explicit TimedOverlay(std::unique_ptr<nalfor::platform::OverlayWindow> inner) : inner_(std::move(inner)) {}
  // The overlay is drawn and placed only to be shown: the first call after the
  // first block is where the GUI thread took up the recording look.
  nalfor::platform::Canvas& canvas() override {
    if (road.armed && road.first_callback.noted()) road.look_begin.note();
    return inner_->canvas();
  }
  std::optional<int> screen_width() const override {
    if (road.armed && road.first_callback.noted()) road.look_begin.note();
    return inner_->screen_width();
  }
  void place(int x, int y, int width, int height) override { inner_->place(x, y, width, height); }
  bool set_opacity(double alpha) override { return inner_->set_opacity(alpha); }
  void* native_handle() const override { return inner_->native_handle(); }
  std::optional<std::string> apply_no_activate_styles() override { return inner_->apply_no_activate_styles(); }
  void show_no_activate() override {
    inner_->show_no_activate();
    if (road.armed) road.shown.note();
  }
  void show() override {
    inner_->show();
    if (road.armed) road.shown.note();
  }
  void hide() override {
    inner_->hide();
    if (road.armed) road.hidden.note();
  }

 private:
  std::unique_ptr<nalfor::platform::OverlayWindow> inner_;
};

// "model name" with the family and model, which tell processors of one name apart.
std::string cpu_name() {
  std::ifstream cpuinfo("/proc/cpuinfo");  // Linux, and Wine's Z: drive
  std::string line, name, family, model;
  auto value = [&line] {
    auto colon = line.find(':');
    auto start = colon == std::string::npos ? std::string::npos : line.find_first_not_of(" \t", colon + 1);
    return start == std::string::npos ? std::string() : line.substr(start);
  };
  while (std::getline(cpuinfo, line) && !line.empty()) {
    if (line.rfind("model name", 0) == 0)
      name = value();
    else if (line.rfind("cpu family", 0) == 0)
      family = value();
    else if (line.rfind("model", 0) == 0)
      model = value();
  }
  if (name.empty()) return nalfor::platform::get_env("PROCESSOR_IDENTIFIER").value_or("unknown processor");
  return name + " (family " + family + ", model " + model + ")";
}

double ms_between(const Mark& from, const Mark& to) { return (to.ns() - from.ns()) / 1e6; }

// The span between two marks, over the runs that reached both.
struct Row {
  Row(const char* what, const Mark* from = nullptr, const Mark* to = nullptr) : what(what), from(from), to(to) {}

  const char* what;
  const Mark* from;
  const Mark* to;
  std::vector<double> ms;

  void take() {
    if (from->noted() && to->noted()) ms.push_back(ms_between(*from, *to));
  }
};

void print_row(const Row& row) {
  if (row.ms.empty()) {
    std::printf("  %-58s  (not reached)\n", row.what);
    return;
  }
  std::vector<double> v = row.ms;
  std::sort(v.begin(), v.end());
  std::printf("  %-58s %9.3f %9.3f %9.3f\n", row.what, v.front(), v[v.size() / 2], v.back());
}

bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return done();
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
#ifdef _WIN32
  const bool system_audio = true;
#else
  const bool system_audio = argc > 2 && std::string(argv[2]) == "system";
#endif
  nalfor::platform::set_env("NALFOR_TEST_INPUT_WAV", std::nullopt);

  std::shared_ptr<nalfor::audio::AudioBackend> inner;
  double library_init_ms = -1.0;
  if (system_audio) {
    inner = nalfor::audio::system_audio_backend();
    // The first query starts the audio library; the program does that at start-up.
    const auto t = Clock::now();
    try {
      inner->device_count();
    } catch (const std::exception& error) {
      std::printf("The audio library failed to start: %s\n", error.what());
      return 1;
    }
    library_init_ms = std::chrono::duration<double, std::milli>(Clock::now() - t).count();
  } else {
    auto standin = std::make_shared<nalfor::audio::AudioBackendStandin>();
    standin->devices = {nalfor::audio::DeviceStandin{"Microphone (stand-in)", 0, 1, 16000.0}};
    standin->default_input = 0;
    standin->live_signal.assign(16000, 0);
    standin->live_pause = 32ms;  // one block per block period, like a device
    inner = standin;
  }

  const fs::path scratch =
      fs::temp_directory_path() / ("nalfor-capture-bench-" + std::to_string(nalfor::platform::process_id()));
  fs::create_directories(scratch / "tmp");
  nalfor::core::NalforApp::Wiring wiring;
  wiring.audio_backend = std::make_shared<TimedBackend>(inner);
  wiring.overlay = [](nalfor::platform::EventLoop& root) {
    return std::make_unique<TimedOverlay>(nalfor::platform::make_system_overlay_window(
        root, {"Nalfor", nalfor::shell::WaveformWindow::WINDOW_WIDTH, nalfor::shell::WaveformWindow::WINDOW_HEIGHT,
               nalfor::shell::WaveformWindow::BG}));
  };
  // The clock the cycle reads: each run is its own moment, far from the last
  // (no debounce), and the release comes at once (the recording is discarded).
  // Its first read on the GUI thread after a press is where the press arrived.
  const std::thread::id gui_thread = std::this_thread::get_id();
  std::atomic<double> moment{100.0};
  wiring.monotonic = [&moment, gui_thread] {
    if (road.armed && std::this_thread::get_id() == gui_thread) road.gui.note();
    return moment.load();
  };
  wiring.settings_file = scratch / "settings.json";
  wiring.history_file = scratch / "history.json";
  wiring.temp_folder = scratch / "tmp";
  wiring.failed_recordings = scratch / "failed";

  std::printf("Shortcut press to the first captured sample, %d runs\n", runs);
  std::printf("  CPU: %s\n", cpu_name().c_str());
  if (library_init_ms >= 0)
    std::printf("  audio library start-up (once, at program start): %.1f ms\n", library_init_ms);

  Road& r = road;
  std::vector<Row> rows = {
      {"press -> GUI thread takes it (UI queue hand-over)", &r.press, &r.gui},
      {"GUI thread -> recorder's first device query", &r.gui, &r.query},
      {"device queries (name, default rate) before opening", &r.query, &r.open_begin},
      {"opening the input stream (every rate tried)", &r.open_begin, &r.open_end},
      {"starting the stream", &r.start_begin, &r.start_end},
      {"start asked -> first block in the callback", &r.start_begin, &r.first_callback},
      {"first block stored by the recorder (callback's own work)", &r.first_callback, &r.first_stored},
      {"first block in the callback -> GUI thread takes it up", &r.first_callback, &r.look_begin},
      {"drawing and showing the overlay", &r.look_begin, &r.shown},
      {"press -> stream started (capture running at the device)", &r.press, &r.start_end},
      {"press -> first captured sample reaches the recorder", &r.press, &r.first_callback},
      {"press -> recording look shown", &r.press, &r.shown},
  };
  constexpr std::size_t FIRST_TOTAL = 9, FIRST_SAMPLE = 10;
  std::vector<double> ages_ms;
  std::vector<int> attempts;
  std::optional<double> first_run_total;
  std::string failure;
  std::string device;

  {
    nalfor::core::NalforApp app(std::move(wiring));
    app.config().set("hotkey_mode", "hold");

    std::thread hotkey_thread([&] {
      for (int run = 0; run < runs && failure.empty(); ++run) {
        road.reset();
        moment = 100.0 + 10.0 * run;
        road.armed = true;
        road.press.note();
        app.cycle().on_hotkey(nalfor::hotkey::HotkeyEvent::press);
        const bool live = wait_for(
            [&] {
              return (road.shown.noted() && road.first_stored.noted()) ||
                     app.status_line().tray_status_label() == "Nalfor - Microphone unavailable";
            },
            5000ms);
        if (!road.first_stored.noted()) {
          failure = !road.start_end.noted() ? "the recorder could not start (see the log line above)"
                    : live                  ? "no block reached the recorder"
                                            : "no block reached the recorder within 5 s of the press";
        }
        if (road.first_stored.noted() && !road.shown.noted()) failure = "the recording look never appeared";
        road.armed = false;
        for (Row& row : rows) row.take();
        if (road.start_end.noted()) attempts.push_back(road.attempts.load());
        if (road.first_callback.noted() && !first_run_total) first_run_total = rows[FIRST_SAMPLE].ms.back();
        if (road.first_callback.noted() && road.library_times) ages_ms.push_back(road.first_block_age_s * 1000.0);
        app.cycle().on_hotkey(nalfor::hotkey::HotkeyEvent::release);
        wait_for(
            [&] {
              return !app.recorder().is_recording() && app.status_line().tray_status_label() != "Nalfor - Recording...";
            },
            5000ms);
        std::this_thread::sleep_for(100ms);
      }
      app.root().interrupt();
    });
    app.root().run();
    hotkey_thread.join();
    device = app.recorder().last_device_name.value_or("(no name)");
  }
  std::error_code ignored;
  fs::remove_all(scratch, ignored);

  std::printf("  audio: %s, device \"%s\" at %d Hz, %s\n", system_audio ? "the system's PortAudio" : "stand-in device",
              device.c_str(), road.rate.load(),
              attempts.empty()                                                              ? "never opened"
              : std::all_of(attempts.begin(), attempts.end(), [](int a) { return a == 1; }) ? "opened at the first rate"
                                                                                            : "after refused rates");
  std::printf("  %-58s %9s %9s %9s\n", "ms", "min", "median", "max");
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (i == FIRST_TOTAL) std::printf("  totals\n");
    print_row(rows[i]);
  }
  if (first_run_total) std::printf("  first run, press -> first sample: %.3f ms\n", *first_run_total);
  if (!ages_ms.empty()) {
    Row age{"age of the first block's first sample at its callback"};
    age.ms = ages_ms;
    print_row(age);
  }
  if (!failure.empty()) {
    std::printf("Stopped: %s.\n", failure.c_str());
    return 1;
  }
  return 0;
}
