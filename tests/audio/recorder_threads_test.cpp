// The recorder across threads, as the application uses it: the owner starts
// and stops, blocks arrive on a delivering thread, a worker reads the silence
// verdict after each stop, and other threads ask whether it is recording. Meant
// to be run under ThreadSanitizer (the linux-tsan preset) as well.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "audio/recorder.h"
#include "audio/audio_backend_standin.h"
#include "audio_test_support.h"
#include "platform/environment.h"

namespace {

using nalfor::audio::Recorder;
using namespace std::chrono_literals;

// Hands each stopped recording to a worker thread, which reads had_audio.
class Worker {
 public:
  explicit Worker(Recorder& recorder)
      : thread_([this, &recorder] {
          std::unique_lock lock(mutex_);
          for (;;) {
            changed_.wait(lock, [&] { return pending_ || quit_; });
            if (!pending_ && quit_) return;
            pending_ = false;
            verdicts_.push_back(recorder.had_audio());
            changed_.notify_all();
          }
        }) {}
  ~Worker() {
    {
      std::lock_guard lock(mutex_);
      quit_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }
  // Returns the verdict of the recording that has just been stopped.
  bool verdict() {
    std::unique_lock lock(mutex_);
    pending_ = true;
    changed_.notify_all();
    std::size_t before = verdicts_.size();
    changed_.wait(lock, [&] { return verdicts_.size() > before; });
    return verdicts_.back();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool pending_ = false;
  bool quit_ = false;
  std::vector<bool> verdicts_;
  std::thread thread_;
};

TEST(RecorderThreads, DeviceRecordingsAcrossTheOwnerTheAudioThreadAndAWorker) {
  auto saved = nalfor::platform::get_env("NALFOR_TEST_INPUT_WAV");
  nalfor::platform::set_env("NALFOR_TEST_INPUT_WAV", std::nullopt);
  nalfor::test_support::ScratchDir folder{"threads"};
  auto backend = std::make_shared<nalfor::audio::AudioBackendStandin>();
  backend->devices = {nalfor::audio::DeviceStandin{"Microphone", 0, 1, 48000.0}};
  backend->devices[0].refused_rates = {16000};  // every block is converted on the audio thread
  backend->default_input = 0;
  backend->live_pause = 200us;

  std::atomic<double> overlay_level{0.0};
  std::atomic<int> blocks{0};
  Recorder recorder(
      [&](double level) {
        overlay_level = level;
        ++blocks;
      },
      std::nullopt, Recorder::Services{backend, folder.path(), {}});
  std::atomic<bool> done{false};
  std::thread tray([&] {
    while (!done) {
      (void)recorder.is_recording();
      std::this_thread::yield();
    }
  });
  Worker worker(recorder);

  for (int round = 0; round < 6; ++round) {
    const bool loud = round % 2 == 0;
    backend->live_signal.assign(3000, loud ? 4000 : 20);
    blocks = 0;
    recorder.start();
    while (blocks.load() < 3) std::this_thread::yield();
    std::string path = recorder.stop();
    EXPECT_EQ(worker.verdict(), loud) << round;
    EXPECT_EQ(overlay_level.load() > 0.5, loud) << round;
    auto samples = nalfor::testing::recorded_samples(path);
    EXPECT_EQ(samples.size() % 512, 0u);
    EXPECT_GE(samples.size(), 3u * 512u);
  }
  done = true;
  tray.join();
  nalfor::platform::set_env("NALFOR_TEST_INPUT_WAV", saved);
}

TEST(RecorderThreads, TestInputRecordingsAcrossTheOwnerTheFeedAndAWorker) {
  nalfor::test_support::ScratchDir folder{"threads"};
  nalfor::testing::write_bytes(folder / "loud.wav",
                               nalfor::testing::wav_bytes(22050, 1, std::vector<std::int16_t>(4000, 3000)));
  auto saved = nalfor::platform::get_env("NALFOR_TEST_INPUT_WAV");
  nalfor::platform::set_env("NALFOR_TEST_INPUT_WAV", (folder / "loud.wav").string());

  std::atomic<int> blocks{0};
  Recorder recorder([&](double) { ++blocks; }, std::nullopt,
                    Recorder::Services{std::make_shared<nalfor::audio::AudioBackendStandin>(), folder.path(),
                                       [](std::chrono::microseconds) { std::this_thread::sleep_for(200us); }});
  Worker worker(recorder);
  for (int round = 0; round < 4; ++round) {
    blocks = 0;
    recorder.start();
    while (blocks.load() < 3) std::this_thread::yield();
    recorder.stop();
    EXPECT_TRUE(worker.verdict());
  }
  // Destroyed while a feed runs: it is ended before the recorder goes.
  recorder.start();
  nalfor::platform::set_env("NALFOR_TEST_INPUT_WAV", saved);
}

}  // namespace
