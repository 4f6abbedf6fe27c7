// Figures for the recorder's delivery path and memory:
//   - the cost of one 32 ms block from a 48 kHz device (conversion to 16 kHz,
//     storage, statistics, level), and of its parts;
//   - the memory held by a one-hour recording, and the time to write its file.
// Prints figures; asserts nothing.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <numbers>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "audio/recorder.h"
#include "audio/resample.h"
#include "audio/audio_backend_standin.h"
#include "platform/environment.h"

namespace nalfor::audio {

// Lets the bench call consume directly, without a device block or conversion, and read how much
// sample storage the recorder holds.
struct RecorderTestAccess {
  static void consume(Recorder& r, std::span<const std::int16_t> s) { r.consume(s); }
  static std::size_t held_bytes(Recorder& r) {
    // Taken because the storage is shared with the delivery path.
    std::lock_guard lock(r.mutex_);
    return r.frames_.allocated_bytes();
  }
};

}  // namespace nalfor::audio

namespace {

using Clock = std::chrono::steady_clock;
using nalfor::audio::Recorder;
using nalfor::audio::RecorderTestAccess;

// Two sines whose amplitudes add up to at most 8500, well inside 16 bits. The offset continues the
// phase, so block b, started at b * 1536, joins on to the one before.
std::vector<std::int16_t> voice(std::size_t n, int rate, std::size_t offset = 0) {
  std::vector<std::int16_t> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    double t = static_cast<double>(i + offset) / rate;
    out[i] = static_cast<std::int16_t>(6000.0 * std::sin(2 * std::numbers::pi * 180 * t) +
                                       2500.0 * std::sin(2 * std::numbers::pi * 1230 * t));
  }
  return out;
}

// Reads the status file word by word up to the resident size, in KiB. Without that file it gives
// -1, and a difference of two such readings is then 0.
long resident_kib() {
  std::ifstream status("/proc/self/status");
  std::string key;
  while (status >> key) {
    if (key == "VmRSS:") {
      long kib = 0;
      status >> kib;
      return kib;
    }
  }
  return -1;
}

// A tenth of the calls run first, untimed, and they have the same effects: 20000 calls deliver
// 22000 blocks to the recorder.
template <typename Body>
double nanoseconds_per_call(int calls, Body body) {
  for (int i = 0; i < calls / 10; ++i) body(i);  // warm up
  auto start = Clock::now();
  for (int i = 0; i < calls; ++i) body(i);
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / calls;
}

}  // namespace

int main() {
  nalfor::platform::set_env("NALFOR_TEST_INPUT_WAV", std::nullopt);
  auto folder = nalfor::platform::temp_dir() / ("nalfor-bench-" + std::to_string(nalfor::platform::process_id()));
  std::filesystem::create_directories(folder);

  auto backend = std::make_shared<nalfor::audio::AudioBackendStandin>();
  backend->devices = {nalfor::audio::DeviceStandin{"Microphone", 0, 1, 48000.0}};
  // With 16 kHz refused the recorder has to open the device at 48 kHz, which brings the conversion
  // into the measured path.
  backend->devices[0].refused_rates = {16000};
  backend->default_input = 0;

  std::printf("Recorder delivery path (one 32 ms block)\n");
  {
    // Gives the level callback a visible effect; the conditional print further down uses the sum,
    // so the work cannot be dropped as unused.
    double sink = 0.0;
    Recorder recorder([&](double level) { sink += level; }, std::nullopt, Recorder::Services{backend, folder, {}});
    recorder.start();
    // 16 distinct blocks, so the data is not all in one cache line pattern.
    std::vector<std::vector<std::int16_t>> blocks48;
    for (int b = 0; b < 16; ++b) blocks48.push_back(voice(1536, 48000, static_cast<std::size_t>(b) * 1536));
    const int calls = 20000;  // about 11 minutes of audio
    double device_block = nanoseconds_per_call(calls, [&](int i) { backend->deliver(blocks48[i % 16]); });
    recorder.stop();

    // Shared by all the conversion calls, so its storage can be reused instead of being allocated
    // for each block.
    std::vector<std::int16_t> out;
    double resample_only =
        nanoseconds_per_call(calls, [&](int i) { nalfor::audio::resample_into(blocks48[i % 16], 48000, 16000, out); });
    double resample_44k = 0.0;
    {
      // 32 ms at 44.1 kHz is 1411.2 frames, rounded down here; 1411 * 16000 / 44100 is 511.9,
      // hence about 512 samples out.
      auto block44 = voice(1411, 44100);
      resample_44k =
          nanoseconds_per_call(calls, [&](int) { nalfor::audio::resample_into(block44, 44100, 16000, out); });
    }
    // The same recorder is started again, so that consume is measured during a recording, as in
    // real use.
    recorder.start();
    auto block16 = voice(512, 16000);
    double consume_only = nanoseconds_per_call(calls, [&](int) { RecorderTestAccess::consume(recorder, block16); });
    recorder.stop();

    std::printf("  48 kHz block of 1536 frames, whole path (callback, conversion, _consume): %8.0f ns\n", device_block);
    std::printf("    of which the conversion 1536 -> 512 samples:                          %8.0f ns\n", resample_only);
    std::printf("    and _consume of 512 samples (store, statistics, level):               %8.0f ns\n", consume_only);
    std::printf("  conversion of a 44.1 kHz block, 1411 -> 512 samples:                    %8.0f ns\n", resample_44k);
    // The block period is 32e6 ns, so a whole path of 16000 ns would print as 0.05 %.
    std::printf("  share of the 32 ms block period used by the whole path:                 %8.4f %%\n",
                device_block / 32e6 * 100.0);
    if (sink < 0) std::printf("%f\n", sink);
  }

  std::printf("\nOne-hour recording at 16 kHz\n");
  {
    // No level callback this time: these figures are about storage.
    Recorder recorder({}, std::nullopt, Recorder::Services{backend, folder, {}});
    const std::size_t blocks = 3600 * 16000 / 512;  // 112500 blocks of 32 ms
    long rss_before = resident_kib();
    recorder.start();
    auto start = Clock::now();
    // One block of 3 KiB is delivered over and over, so the source audio adds almost nothing to
    // the resident growth.
    std::vector<std::int16_t> block48 = voice(1536, 48000);
    for (std::size_t b = 0; b < blocks; ++b) backend->deliver(block48);
    double fill_s = std::chrono::duration<double>(Clock::now() - start).count();
    // Has to be read before stop(), while the recording is still held in memory.
    std::size_t held = RecorderTestAccess::held_bytes(recorder);
    long rss_after = resident_kib();
    // 16000 samples of 2 bytes each second, so 115200000 bytes for the hour; what the recorder
    // holds is compared with this.
    const double samples_bytes = 3600.0 * 32000.0;
    std::printf("  sample bytes (32000 per second):           %12.0f\n", samples_bytes);
    std::printf("  bytes held by the recorder:                %12zu  (%.1f bytes per second, %+.3f %%)\n", held,
                held / 3600.0, (held - samples_bytes) / samples_bytes * 100.0);
    std::printf("  resident memory growth:                    %12ld KiB (%.1f bytes per second)\n",
                rss_after - rss_before, (rss_after - rss_before) * 1024.0 / 3600.0);
    std::printf("  delivering the hour took                   %12.2f s\n", fill_s);

    start = Clock::now();
    long rss_peak_before_stop = resident_kib();
    // Returns the path of the written file, which is needed to print its size and then delete it.
    std::string path = recorder.stop();
    double stop_s = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("  stop() writing the WAV file took           %12.2f s (%ju bytes)\n", stop_s,
                static_cast<std::uintmax_t>(std::filesystem::file_size(path)));
    std::printf("  resident memory during stop:               %12ld KiB before, %ld KiB after\n", rss_peak_before_stop,
                resident_kib());
    std::filesystem::remove(path);
  }
  // Also clears what the recordings of the first part left in the folder.
  std::filesystem::remove_all(folder);
  return 0;
}
