// The microphone unplugged in the middle of a recording: the recording ends
// cleanly with what arrived before, the next start says the device can't be
// opened, and plugging it back in works again.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "audio/recorder.h"
#include "audio/audio_backend_standin.h"
#include "audio/wav.h"
#include "audio_test_support.h"
#include "platform/environment.h"

namespace nalfor::audio {
namespace {

struct NoTestInput {
  std::optional<std::string> saved = platform::get_env("NALFOR_TEST_INPUT_WAV");
  NoTestInput() { platform::set_env("NALFOR_TEST_INPUT_WAV", std::nullopt); }
  ~NoTestInput() { platform::set_env("NALFOR_TEST_INPUT_WAV", saved); }
};

struct Rig {
  NoTestInput no_test_input;
  std::shared_ptr<AudioBackendStandin> backend = std::make_shared<AudioBackendStandin>();
  nalfor::test_support::ScratchDir folder{"recorder-faults"};
  std::unique_ptr<Recorder> recorder;

  Rig() {
    backend->devices = {DeviceStandin{"USB Microphone", 0, 1, 16000.0}};
    backend->default_input = 0;
    recorder = std::make_unique<Recorder>([](double) {}, std::nullopt, Recorder::Services{backend, folder.path(), {}});
  }
};

std::size_t samples_in(const std::string& path) {
  return (std::filesystem::file_size(platform::path_from_utf8(path)) - 44) / 2;
}

TEST(RecorderFaults, UnpluggedMidRecordingKeepsWhatCameBeforeAndTheNextStartFails) {
  Rig rig;
  const std::vector<std::int16_t> loud(512, 8000);
  rig.recorder->start();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(rig.backend->deliver(loud));
  rig.backend->vanish();
  EXPECT_FALSE(rig.backend->deliver(loud));

  // The user lets go of the key: the failing stream is dropped, the file holds the three blocks.
  std::string path;
  ASSERT_NO_THROW(path = rig.recorder->stop());
  EXPECT_FALSE(rig.recorder->is_recording());
  EXPECT_EQ(samples_in(path), 3u * 512u);
  EXPECT_TRUE(rig.recorder->had_audio());

  // Still unplugged: starting fails with the device's error, and the recorder stays idle.
  rig.backend->devices.clear();
  rig.backend->default_input.reset();
  try {
    rig.recorder->start();
    ADD_FAILURE() << "started without a microphone";
  } catch (const RecorderError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Cannot open input device", 0), 0u) << e.what();
  }
  EXPECT_FALSE(rig.recorder->is_recording());

  // Plugged back in: the next recording works.
  rig.backend->devices = {DeviceStandin{"USB Microphone", 0, 1, 16000.0}};
  rig.backend->default_input = 0;
  rig.recorder->start();
  ASSERT_TRUE(rig.backend->deliver(loud));
  EXPECT_EQ(samples_in(rig.recorder->stop()), 512u);
}

TEST(RecorderFaults, UnpluggedBeforeAnySoundIsASilentRecording) {
  // A live stream on its own thread, as the audio library delivers; it goes quiet when the device goes.
  Rig rig;
  rig.backend->live_signal.assign(512, 0);
  rig.recorder->start();
  rig.backend->vanish();
  std::string path = rig.recorder->stop();
  EXPECT_FALSE(rig.recorder->had_audio());  // the cycle then tells the user nothing was heard
  EXPECT_EQ(rig.backend->running_streams(), 0);
  // Whatever few silent blocks came before the unplugging, the file is whole.
  EXPECT_EQ((std::filesystem::file_size(platform::path_from_utf8(path)) - 44) % 2, 0u);
  EXPECT_EQ(read_pcm16(platform::path_from_utf8(path)).sample_rate, 16000);
}

}  // namespace
}  // namespace nalfor::audio
