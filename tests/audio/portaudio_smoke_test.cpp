// The real audio library end to end: a 16 kHz input stream on a device that
// delivers silence. On Linux that is ALSA's null device, set up through a
// scratch HOME; under Wine it is the prefix's sound driver over the same.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "audio/audio_backend.h"
#include "audio/device_discovery.h"
#include "audio/recorder.h"
#include "audio/wav.h"
#include "audio_test_support.h"
#include "platform/environment.h"

namespace {

using namespace std::chrono_literals;
namespace audio = nalfor::audio;

constexpr const char* ASOUNDRC =
    "pcm.!default {\n  type file\n  slave.pcm \"null\"\n  file \"/dev/null\"\n  infile \"/dev/zero\"\n"
    "  format \"raw\"\n}\n";

// Points ALSA's default device at its null device before the library starts.
// The null device alone leaves captured buffers as they were (not silence), so
// its input comes from /dev/zero through the file plugin. Under Wine the sound
// driver reads the configuration from the prefix's (scratch) Linux home.
class NullDevice : public ::testing::Environment {
 public:
  void SetUp() override {
#ifdef _WIN32
    auto wine_home = nalfor::platform::get_env("WINEHOMEDIR");  // "\??\Z:\...\home"
    if (!wine_home) return;
    std::string home = *wine_home;
    if (home.rfind("\\??\\", 0) == 0) home = home.substr(4);
    write_config(nalfor::platform::path_from_utf8(home));
#else
    write_config(home_.path());
    nalfor::platform::set_env("HOME", home_.path().string());
    nalfor::platform::set_env("JACK_NO_START_SERVER", "1");
#endif
  }

 private:
  static void write_config(const std::filesystem::path& home) {
    // Written aside and renamed: test processes run side by side.
    auto aside = home / (".asoundrc." + std::to_string(nalfor::platform::process_id()));
    std::ofstream(aside, std::ios::binary) << ASOUNDRC;
    std::filesystem::rename(aside, home / ".asoundrc");
  }

  nalfor::test_support::ScratchDir home_{"alsa-home"};
};

const auto* const null_device = ::testing::AddGlobalTestEnvironment(new NullDevice);

TEST(PortAudioSmoke, ListsAnInputAndKeepsTheSystemDefault) {
  auto list = audio::list_input_devices();
  ASSERT_FALSE(list.empty());
  for (const auto& [index, label] : list) std::printf("input #%d: %s\n", index, label.c_str());
  EXPECT_FALSE(audio::auto_pick_input_device().has_value());
}

TEST(PortAudioSmoke, RecordsSilenceFromTheDefaultInput) {
  nalfor::test_support::ScratchDir folder{"smoke"};
  std::atomic<int> levels{0};
  nalfor::audio::Recorder recorder([&](double) { ++levels; }, std::nullopt,
                                   nalfor::audio::Recorder::Services{nullptr, folder.path(), {}});
  recorder.start();
  EXPECT_TRUE(recorder.is_recording());
  EXPECT_TRUE(recorder.last_device_name.has_value());
  std::this_thread::sleep_for(300ms);
  std::string path = recorder.stop();
  EXPECT_FALSE(recorder.is_recording());

  nalfor::audio::Pcm16 audio = nalfor::audio::read_pcm16(nalfor::platform::path_from_utf8(path));
  EXPECT_EQ(audio.sample_rate, 16000);
  EXPECT_EQ(audio.channels, 1);
  EXPECT_EQ(audio.samples.size() % 512, 0u) << "whole 32 ms blocks at 16 kHz";
  std::printf("recorded %zu samples in %d blocks from %s\n", audio.samples.size(), levels.load(),
              recorder.last_device_name.value_or("?").c_str());
  EXPECT_FALSE(recorder.had_audio());
}

}  // namespace
