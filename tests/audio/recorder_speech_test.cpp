// The test-input feed with real speech: espeak-ng speaks at its own rate
// (22050 Hz), so the feed converts to 16 kHz; quiet versions of the same speech,
// hiss and silence check the silence verdict on realistic signals.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <random>
#include <thread>

#include "audio/recorder.h"
#include "audio/resample.h"
#include "audio/audio_backend_standin.h"
#include "audio_test_support.h"
#include "platform/environment.h"

namespace {

using nalfor::audio::Recorder;
using nalfor::test_support::ScratchDir;
using Samples = std::vector<std::int16_t>;

struct Feed {
  Samples recorded;
  std::vector<double> levels;
  bool audible = false;
};

// Records the whole test file (and one block of silence after it).
Feed record(const std::filesystem::path& file) {
  // The old value is put back at the end, so that one test can record several files in turn.
  auto saved = nalfor::platform::get_env("NALFOR_TEST_INPUT_WAV");
  nalfor::platform::set_env("NALFOR_TEST_INPUT_WAV", file.string());
  const auto source = nalfor::audio::read_pcm16(file);
  // Rounds the converted length up to whole 512-sample blocks and adds one of silence: 16000
  // samples need 32 blocks, the last one partly filled, so 33 are awaited.
  const std::size_t blocks =
      (nalfor::audio::resampled_length(source.frames(), source.sample_rate, 16000) + 511) / 512 + 1;

  ScratchDir out{"speech-out"};
  std::mutex mutex;
  std::condition_variable changed;
  std::size_t paused = 0;
  Feed feed;
  // The pause function is needed to build the recorder but must also ask it for its state, so it
  // goes through this pointer, which has to be set before start() launches the feed.
  const Recorder* watched = nullptr;
  Recorder recorder([&](double level) { feed.levels.push_back(level); }, std::nullopt,
                    Recorder::Services{std::make_shared<nalfor::audio::AudioBackendStandin>(), out.path(),
                                       [&](std::chrono::microseconds) {
                                         // The feed calls this after each block. Returning at once
                                         // lets the file through faster than real time; at the
                                         // last wanted block the feed is held until the recording
                                         // ends, so no further silence is stored.
                                         std::unique_lock lock(mutex);
                                         if (++paused < blocks) return changed.notify_all();
                                         changed.notify_all();
                                         // The lock must go before the loop, or the thread waiting
                                         // below could never take it to reach stop(), and
                                         // is_recording() would stay true.
                                         lock.unlock();
                                         while (watched->is_recording())
                                           std::this_thread::sleep_for(std::chrono::milliseconds(1));
                                       }});
  watched = &recorder;
  recorder.start();
  {
    // Stopping before this count is reached would cut off the end of the speech.
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return paused >= blocks; });
  }
  feed.recorded = nalfor::testing::recorded_samples(recorder.stop());
  feed.audible = recorder.had_audio();
  nalfor::platform::set_env("NALFOR_TEST_INPUT_WAV", saved);
  return feed;
}

// Rounds to the nearest sample. The factors used here are below one, so the result stays within 16
// bits.
Samples scaled(const Samples& in, double factor) {
  Samples out(in.size());
  std::transform(in.begin(), in.end(), out.begin(),
                 [&](std::int16_t s) { return static_cast<std::int16_t>(std::lround(s * factor)); });
  return out;
}

// Works in int because 32768, the magnitude of the lowest sample, does not fit in 16 bits.
int peak_of(const Samples& s) {
  int peak = 0;
  for (std::int16_t v : s) peak = std::max(peak, std::abs(static_cast<int>(v)));
  return peak;
}

class SpeechFeed : public ::testing::Test {
 protected:
  void SetUp() override {
#if defined(_WIN32) && defined(NALFOR_SPEECH_FIXTURE)
    // Spoken by the build: espeak-ng cannot be run from here under Wine.
    std::filesystem::copy_file(nalfor::platform::path_from_utf8(NALFOR_SPEECH_FIXTURE), folder_ / "speech.wav");
#elif defined(_WIN32)
    // The skip leaves SetUp at once, so speech_ is not read from a file that was never written.
    GTEST_SKIP() << "espeak-ng was not found when the tests were built";
#else
    std::string command = "espeak-ng -w '" + (folder_ / "speech.wav").string() +
                          "' 'Dictation test. The quick brown fox jumps over the lazy dog.' 2>/dev/null";
    if (std::system(command.c_str()) != 0) GTEST_SKIP() << "espeak-ng is not installed";
#endif
    speech_ = nalfor::audio::read_pcm16(folder_ / "speech.wav");
  }

  std::filesystem::path fixture(const std::string& name, int rate, const Samples& samples) {
    auto path = folder_ / name;
    nalfor::testing::write_bytes(path, nalfor::testing::wav_bytes(rate, 1, samples));
    return path;
  }

  ScratchDir folder_{"speech"};
  nalfor::audio::Pcm16 speech_;
};

TEST_F(SpeechFeed, SpeechAtItsOwnRateIsConvertedAndHeard) {
  ASSERT_EQ(speech_.channels, 1);
  ASSERT_NE(speech_.sample_rate, 16000) << "the fixture should exercise the conversion";
  Feed feed = record(folder_ / "speech.wav");

  Samples expected = nalfor::audio::resample(speech_.samples, speech_.sample_rate, 16000);
  // The feed does not pad the last partial block of the speech, so the extra block of silence adds
  // a full 512 samples after the converted length.
  ASSERT_GE(feed.recorded.size(), expected.size() + 512);
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), feed.recorded.begin()));
  EXPECT_TRUE(std::all_of(feed.recorded.begin() + static_cast<std::ptrdiff_t>(expected.size()), feed.recorded.end(),
                          [](std::int16_t s) { return s == 0; }));
  EXPECT_TRUE(feed.audible);
  EXPECT_EQ(*std::max_element(feed.levels.begin(), feed.levels.end()), 1.0) << "spoken words drive the meter";
  EXPECT_LT(feed.levels.back(), 0.5) << "and it falls in the silence after them";
}

TEST_F(SpeechFeed, TheSilenceVerdictOnQuietAndSilentFixtures) {
  const int speech_peak = peak_of(speech_.samples);
  // A peak above 2000 keeps both scale factors below one: 400 / 2000 is 0.2.
  ASSERT_GT(speech_peak, 2000);
  // The fixed seed gives the same noise on each run, so the verdict cannot change from one run to
  // the next.
  std::mt19937 random(7);
  std::uniform_int_distribution<int> hiss(-40, 40);
  Samples noise(44100);
  for (auto& s : noise) s = static_cast<std::int16_t>(hiss(random));

  // The verdict needs a peak of 82 or an RMS above about 32.8. A peak of 30 cannot reach either,
  // and uniform noise within +-40 has an RMS near 23.4, the root of 40 * 41 / 3.
  struct Case {
    const char* what;
    std::filesystem::path file;
    bool audible;
  } cases[] = {
      {"speech whispered at a peak of about 400",
       fixture("soft.wav", speech_.sample_rate, scaled(speech_.samples, 400.0 / speech_peak)), true},
      {"speech far away, a peak of about 30",
       fixture("faint.wav", speech_.sample_rate, scaled(speech_.samples, 30.0 / speech_peak)), false},
      {"one second of hiss within +-40 at 44.1 kHz", fixture("hiss.wav", 44100, noise), false},
      {"two seconds of digital silence at 48 kHz", fixture("silence.wav", 48000, Samples(96000, 0)), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(record(c.file).audible, c.audible) << c.what;
  }
}

}  // namespace
