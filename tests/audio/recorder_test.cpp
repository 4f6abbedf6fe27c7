/*
 * Drives the recorder through device choice, rate conversion, the WAV file, state across start and
 * stop, the level meter, the silence verdict and the test-input feed. Rig supplies a device table
 * that a test edits before start. Device blocks arrive through the backend's deliver(), while
 * RecorderTestAccess hands samples directly to consume() or audio_callback(). Feed tests set
 * NALFOR_TEST_INPUT_WAV before start, and most hold the feed in its pause function, so that the
 * number of stored blocks is known when stop() is called.
 */
#include "audio/recorder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <fstream>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <thread>

#include "audio/resample.h"
#include "audio/audio_backend_standin.h"
#include "audio_test_support.h"
#include "platform/environment.h"

namespace nalfor::audio {

// Reaches recorder members that ordinary callers do not use. It stands outside the unnamed
// namespace so that a declaration in another header can refer to the same type.
struct RecorderTestAccess {
  static std::vector<int> candidate_rates(Recorder& r) { return r.candidate_rates(); }
  static void consume(Recorder& r, const std::vector<std::int16_t>& s) { r.consume(s); }
  // The callback counts frames, not samples: six samples in two channels are three frames. The
  // channel count must not be zero.
  static void audio_callback(Recorder& r, const std::vector<std::int16_t>& block, int channels) {
    r.audio_callback(block.data(), block.size() / static_cast<std::size_t>(channels), channels, {}, 0);
  }
  static int native_rate(Recorder& r) { return r.native_rate_; }
};

namespace {

using Access = RecorderTestAccess;
using nalfor::test_support::ScratchDir;

// Keeps NALFOR_TEST_INPUT_WAV as the test wants it and restores it afterwards.
class TestInput {
 public:
  // The old value is read in the initializer, before the body overwrites it. Nested objects
  // therefore restore correctly, as they are destroyed in reverse order.
  explicit TestInput(const std::optional<std::string>& value) : saved_(platform::get_env("NALFOR_TEST_INPUT_WAV")) {
    platform::set_env("NALFOR_TEST_INPUT_WAV", value);
  }
  ~TestInput() { platform::set_env("NALFOR_TEST_INPUT_WAV", saved_); }

 private:
  std::optional<std::string> saved_;
};

// A recorder over a device table, writing into a scratch folder, with its
// levels collected.
struct Rig {
  std::shared_ptr<AudioBackendStandin> backend = std::make_shared<AudioBackendStandin>();
  ScratchDir folder{"recorder"};
  std::mutex mutex;
  std::vector<double> levels;
  // Keeps a value from the surrounding environment from turning device tests into feed tests. A
  // test that wants the feed creates its own TestInput after the Rig, so that one is undone first.
  TestInput no_test_input{std::nullopt};

  Rig() {
    // Index 0 is the default input, index 1 has no input channels, and index 2 is a mono
    // microphone with another default rate; the tests below refer to them by these numbers.
    backend->devices = {DeviceStandin{"Line In", 0, 2, 48000.0}, DeviceStandin{"Speakers", 0, 0, 48000.0},
                        DeviceStandin{"USB Headset Microphone", 0, 1, 44100.0}};
    backend->default_input = 0;
  }

  // The level callback keeps a pointer to this Rig, so the recorder must be destroyed before it;
  // the tests declare the Rig first. No device means the system default.
  std::unique_ptr<Recorder> make(std::optional<InputDevice> device = std::nullopt,
                                 std::function<void(std::chrono::microseconds)> pause = {}) {
    Recorder::Services services{backend, folder.path(), std::move(pause)};
    return std::make_unique<Recorder>(
        [this](double level) {
          std::lock_guard lock(mutex);
          levels.push_back(level);
        },
        std::move(device), services);
  }

  // Returns a copy made under the lock, because a feed thread may still be appending levels.
  std::vector<double> taken_levels() {
    std::lock_guard lock(mutex);
    return levels;
  }
};

// Neighbouring samples differ by 7, so a sample taken from the wrong place shows up. The remainder
// keeps the values below 20000, within 16 bits.
std::vector<std::int16_t> ramp(std::size_t n) {
  std::vector<std::int16_t> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::int16_t>(i * 7 % 20000);
  return out;
}

// The list starts with 16000, then the device's rounded default, then 48000 and 44100, without
// repeats. A default of 0.4 rounds to zero and is left out, as are negative, NaN and huge values.
TEST(RecorderRates, CandidatesFollowTheDevicesDefaultRate) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    std::optional<double> default_rate;
    std::vector<int> expected;
  } cases[] = {
      {48000.0, {16000, 48000, 44100}},        {44100.0, {16000, 44100, 48000}},
      {96000.0, {16000, 96000, 48000, 44100}}, {16000.0, {16000, 48000, 44100}},
      {22050.5, {16000, 22050, 48000, 44100}},  // half goes to the even neighbour
      {11025.5, {16000, 11026, 48000, 44100}}, {44099.7, {16000, 44100, 48000}},
      {std::nullopt, {16000, 48000, 44100}},   {0.4, {16000, 48000, 44100}},
      {-48000.0, {16000, 48000, 44100}},       {nan, {16000, 48000, 44100}},
      {1e12, {16000, 48000, 44100}},
  };
  for (const Case& c : cases) {
    Rig rig;
    rig.backend->devices[0].default_sample_rate = c.default_rate;
    auto recorder = rig.make();
    EXPECT_EQ(Access::candidate_rates(*recorder), c.expected) << c.default_rate.value_or(-1);
  }
}

// A failed query is not an error at this point: the three fixed rates remain, so start() still has
// something to try and reports the failure itself if none of them opens.
TEST(RecorderRates, AFailingQueryLeavesTheFixedRates) {
  std::vector<int> fixed = {16000, 48000, 44100};
  Rig rig;
  EXPECT_EQ(Access::candidate_rates(*rig.make(1)), fixed);  // an output-only device
  EXPECT_EQ(Access::candidate_rates(*rig.make(9)), fixed);  // no such device
  rig.backend->default_input.reset();
  EXPECT_EQ(Access::candidate_rates(*rig.make()), fixed);  // no default input
  rig.backend->device_query_error = "Error querying device -1";
  EXPECT_EQ(Access::candidate_rates(*rig.make(0)), fixed);
}

TEST(RecorderDevice, OpensAtTheFirstRateTheDeviceAccepts) {
  Rig rig;
  // Refusing 16 kHz makes the recorder go on to the device's default of 48 kHz. The buffer grows
  // from 512 to 1536 frames with it, so a block still lasts 32 ms.
  rig.backend->devices[0].refused_rates = {16000};
  auto recorder = rig.make();
  recorder->start();
  auto attempts = rig.backend->attempts();
  ASSERT_EQ(attempts.size(), 2u);
  EXPECT_FALSE(attempts[0].opened);
  EXPECT_EQ(attempts[0].frames_per_buffer, 512u);
  EXPECT_TRUE(attempts[1].opened);
  EXPECT_EQ(attempts[1].sample_rate, 48000);
  EXPECT_EQ(attempts[1].frames_per_buffer, 1536u);
  EXPECT_EQ(attempts[1].channels, 1);
  // For the system default no index is passed on, yet the name of the device behind it is still
  // recorded below.
  EXPECT_FALSE(attempts[1].device.has_value());
  EXPECT_EQ(Access::native_rate(*recorder), 48000);
  EXPECT_TRUE(recorder->is_recording());
  EXPECT_EQ(recorder->last_device_name, "Line In");
}

TEST(RecorderDevice, BlocksAreConvertedTo16kHzFromTheirOwnFirstSample) {
  struct Case {
    int rate;
    std::size_t frames;
  } cases[] = {{48000, 1536}, {44100, 1411}, {22050, 705}, {8000, 256}};
  // The buffer is 512 * rate / 16000 frames with the fraction dropped: 44100 gives 1411.2 and so
  // 1411, and 22050 gives 705.6 and so 705.
  for (const Case& c : cases) {
    Rig rig;
    rig.backend->devices[0].refuse_every_rate = false;
    rig.backend->devices[0].default_sample_rate = c.rate;
    // With 16 kHz refused, the case's own rate is the next candidate, so the stream opens at
    // exactly that rate.
    rig.backend->devices[0].refused_rates = {16000};
    auto recorder = rig.make();
    recorder->start();
    ASSERT_EQ(rig.backend->attempts().back().frames_per_buffer, c.frames) << c.rate;
    std::vector<std::int16_t> first = ramp(c.frames);
    std::vector<std::int16_t> second(c.frames, 1000);
    // This value differs from the rest of the block and from the end of the first one, so mixing
    // samples across the block boundary would change it.
    second[0] = -5;
    ASSERT_TRUE(rig.backend->deliver(first));
    ASSERT_TRUE(rig.backend->deliver(second));
    auto stored = testing::recorded_samples(recorder->stop());

    const std::size_t m = 512;
    // Converting back rounds to the nearest length: 705 frames at 22050 Hz are 511.6 samples at 16
    // kHz, which makes 512.
    ASSERT_EQ(resampled_length(c.frames, c.rate, 16000), m) << c.rate;
    ASSERT_EQ(stored.size(), 2 * m);
    // Nothing is carried over: the second block starts with its own first sample.
    EXPECT_EQ(stored[m], -5);
    // 48 kHz is exactly three times 16 kHz, so output sample j falls on input sample 3j and needs
    // no interpolation.
    if (c.rate == 48000) {
      for (std::size_t j = 0; j < m; ++j) ASSERT_EQ(stored[j], first[3 * j]) << j;
    }
    EXPECT_EQ(std::vector<std::int16_t>(stored.begin(), stored.begin() + static_cast<std::ptrdiff_t>(m)),
              resample(first, c.rate, 16000));
  }
}

TEST(RecorderDevice, ABlockWithSeveralChannelsKeepsTheFirst) {
  Rig rig;
  auto recorder = rig.make();
  recorder->start();
  // The stream was opened with one channel, so the stereo block has to be passed to the callback
  // directly. Keeping 1, 2, 3 shows that the channels are not averaged.
  Access::audio_callback(*recorder, {1, 100, 2, 200, 3, 300}, 2);
  Access::audio_callback(*recorder, {}, 1);  // an empty block stores nothing and reports no level
  EXPECT_EQ(testing::recorded_samples(recorder->stop()), (std::vector<std::int16_t>{1, 2, 3}));
  EXPECT_EQ(rig.taken_levels().size(), 1u);
}

TEST(RecorderDevice, ADeviceThatRefusesEveryRateFailsAndCanBeTriedAgain) {
  Rig rig;
  // Device 2 has a default of 44100, so that rate is tried before 48000, unlike the order for
  // device 0.
  rig.backend->devices[2].refuse_every_rate = true;
  auto recorder = rig.make(2);
  try {
    recorder->start();
    FAIL() << "start should fail";
  } catch (const RecorderError& e) {
    EXPECT_STREQ(e.what(),
                 "Cannot open input device 2: Error opening input stream: Invalid sample rate [PaErrorCode -9997]");
  }
  EXPECT_FALSE(recorder->is_recording());
  auto attempts = rig.backend->attempts();
  ASSERT_EQ(attempts.size(), 3u);
  EXPECT_EQ(attempts[0].sample_rate, 16000);
  EXPECT_EQ(attempts[1].sample_rate, 44100);
  EXPECT_EQ(attempts[2].sample_rate, 48000);
  EXPECT_EQ(rig.backend->running_streams(), 0);

  // The failed start must leave nothing behind: the next one opens a stream and begins again at 16
  // kHz instead of remembering the refusals.
  rig.backend->devices[2].refuse_every_rate = false;
  recorder->start();
  EXPECT_TRUE(recorder->is_recording());
  EXPECT_EQ(rig.backend->attempts().back().sample_rate, 16000);
  EXPECT_EQ(rig.backend->attempts().back().device, 2);
}

TEST(RecorderDevice, TheFailureNamesTheDeviceAndTheLastError) {
  // The four cases fail at different points: "Line" and the system default find device 0, which
  // opens but does not start; the unknown name fails in the lookup; device 1 has no input
  // channels.
  struct Case {
    std::optional<InputDevice> device;
    const char* expected;
  } cases[] = {
      {std::nullopt,
       "Cannot open input device (system default): Error starting stream: Unanticipated host error "
       "[PaErrorCode -9999]"},
      {InputDevice{std::string("Line")},
       "Cannot open input device 'Line': Error starting stream: Unanticipated host error [PaErrorCode -9999]"},
      {InputDevice{std::string("Nothing like it")},
       "Cannot open input device 'Nothing like it': No input device matching 'Nothing like it'"},
      {InputDevice{1},
       "Cannot open input device 1: Error opening input stream: Invalid number of channels "
       "[PaErrorCode -9998]"},
  };
  for (const Case& c : cases) {
    Rig rig;
    rig.backend->devices[0].fail_on_start = true;
    auto recorder = rig.make(c.device);
    try {
      recorder->start();
      ADD_FAILURE() << "start should fail for " << c.expected;
    } catch (const RecorderError& e) {
      EXPECT_STREQ(e.what(), c.expected);
    }
    EXPECT_FALSE(recorder->is_recording());
    // A stream that opened but failed to start must not be left running.
    EXPECT_EQ(rig.backend->running_streams(), 0);
  }
}

TEST(RecorderDevice, ANameSelectsTheMatchingInputDevice) {
  Rig rig;
  // The name is matched as a part of the device name and without regard to case, so "usb headset"
  // finds "USB Headset Microphone" at index 2.
  auto recorder = rig.make(InputDevice{std::string("usb headset")});
  recorder->start();
  EXPECT_EQ(rig.backend->attempts().back().device, 2);
  EXPECT_EQ(recorder->last_device_name, "USB Headset Microphone");
  recorder->stop();
}

TEST(RecorderDevice, LastDeviceNameFollowsTheLatestStartFromADevice) {
  Rig rig;
  rig.backend->devices.push_back(DeviceStandin{std::nullopt, 0, 1, 16000.0});  // #3 has no name
  auto recorder = rig.make();
  EXPECT_FALSE(recorder->last_device_name.has_value());
  recorder->start();
  recorder->stop();
  EXPECT_EQ(recorder->last_device_name, "Line In");

  {
    ScratchDir files{"lastname"};
    testing::write_bytes(files / "t.wav", testing::wav_bytes(16000, 1, {1, 2, 3}));
    // Lives only in this inner block; after it, start() opens devices again.
    TestInput input((files / "t.wav").string());
    // The device is read at start(), so a change between recordings takes effect with the next
    // one. The feed opens no device, so the name from the previous recording stays.
    recorder->device = 2;
    recorder->start();
    recorder->stop();
    EXPECT_EQ(recorder->last_device_name, "Line In");  // the test input leaves it alone
  }

  // A device without a name clears the old one, so that the name never belongs to an earlier
  // device.
  recorder->device = 3;
  recorder->start();
  recorder->stop();
  EXPECT_FALSE(recorder->last_device_name.has_value());

  // Device 0, the default, would now fail, so a start that succeeds shows that device 2 itself was
  // opened.
  rig.backend->devices[0].fail_on_start = true;
  recorder->device = 2;
  recorder->start();
  recorder->stop();
  EXPECT_EQ(recorder->last_device_name, "USB Headset Microphone");
}

TEST(RecorderFile, StopRightAfterStartWritesAnEmptyCanonicalFile) {
  Rig rig;
  auto recorder = rig.make();
  recorder->start();
  std::string path = recorder->stop();
  EXPECT_FALSE(recorder->is_recording());
  EXPECT_FALSE(recorder->had_audio());
  EXPECT_EQ(rig.backend->running_streams(), 0);

  std::filesystem::path file = platform::path_from_utf8(path);
  EXPECT_TRUE(file.is_absolute());
  // Both sides are made canonical because the scratch folder may be reached through a link or a
  // differently written path.
  EXPECT_EQ(std::filesystem::canonical(file.parent_path()), std::filesystem::canonical(rig.folder.path()));
  std::string name = platform::path_to_utf8(file.filename());
  EXPECT_EQ(name.rfind("nalfor_", 0), 0u) << name;
  EXPECT_EQ(name.substr(name.size() - 4), ".wav");

  // Header of a file without samples: the RIFF size is 44 - 8 = 36 and the data size is 0. The
  // bytes 0x80 0x3E are 16000 Hz in little-endian order, 0x00 0x7D are 32000 bytes per second, and
  // a frame has 2 bytes of 16 bits.
  const std::uint8_t expected[44] = {'R', 'I', 'F', 'F', 36, 0, 0,   0,   'W', 'A',  'V',  'E', 'f', 'm', 't',
                                     ' ', 16,  0,   0,   0,  1, 0,   1,   0,   0x80, 0x3E, 0,   0,   0,   0x7D,
                                     0,   0,   2,   0,   16, 0, 'd', 'a', 't', 'a',  0,    0,   0,   0};
  EXPECT_EQ(testing::read_bytes(file), std::vector<std::uint8_t>(expected, expected + 44));

  // Idle again: a second stop writes another (empty) file; the first stays.
  std::string again = recorder->stop();
  EXPECT_NE(again, path);
  EXPECT_EQ(std::filesystem::file_size(platform::path_from_utf8(again)), 44u);
  EXPECT_TRUE(std::filesystem::exists(file));
}

TEST(RecorderFile, TheFileHoldsEveryBlockInOrder) {
  Rig rig;
  auto recorder = rig.make();
  recorder->start();
  std::vector<std::int16_t> all;
  for (int b = 0; b < 5; ++b) {
    std::vector<std::int16_t> block = ramp(512);
    // The shift by 1000 makes the blocks differ, so a swapped or repeated block would be noticed.
    // The first sample, near the lowest 16-bit value, also checks that extreme values are stored
    // unchanged.
    for (auto& s : block) s = static_cast<std::int16_t>(s - b * 1000);
    block[0] = static_cast<std::int16_t>(-32768 + b);
    ASSERT_TRUE(rig.backend->deliver(block));
    all.insert(all.end(), block.begin(), block.end());
  }
  std::string path = recorder->stop();
  auto bytes = testing::read_bytes(platform::path_from_utf8(path));
  EXPECT_EQ(bytes, encode_mono16(16000, all));
  EXPECT_FALSE(rig.backend->deliver(all)) << "no stream runs after stop";
}

TEST(RecorderFile, ARecordingStopsGrowingAtItsLimitAndSaysSoOnce) {
  Rig rig;
  rig.backend->devices = {DeviceStandin{"Mic", 0, 1, 16000.0}};
  int limits = 0;
  Recorder recorder({}, std::nullopt, Recorder::Services{rig.backend, rig.folder.path(), {}});
  // The limit is set once, before the first start, and must hold for both recordings below.
  recorder.set_limit(std::chrono::seconds(1), [&] { ++limits; });
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    recorder.start();
    // 40 blocks are 20480 samples, while one second is 16000. The limit falls inside the 32nd
    // block: 31 * 512 = 15872, so 128 more samples are kept and the rest is dropped.
    for (int b = 0; b < 40; ++b) rig.backend->deliver(std::vector<std::int16_t>(512, 700));  // 1.28 s
    auto stored = testing::recorded_samples(recorder.stop());
    EXPECT_EQ(stored.size(), 16000u);
    // The callback runs once per recording, although blocks keep coming after the limit; the next
    // start arms it again.
    EXPECT_EQ(limits, round + 1);
  }
}

TEST(RecorderFile, LeftoversOfEarlierRunsAreRemovedOnceADayOld) {
  nalfor::test_support::ScratchDir folder("leftovers");
  namespace fs = std::filesystem;
  // 25 hours lies safely past the one-day age at which a leftover may be removed.
  const auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(25);
  struct Case {
    const char* name;
    bool old;
    bool removed;
  };
  // Only an old file named "nalfor_", eight lower-case letters, digits or underscores, and ".wav"
  // goes. "notes" is too short, "abcdefghi" one character too long, "QRSTUVWX" is in upper case,
  // and one name has a further extension.
  const Case cases[] = {
      {"nalfor_ab3_x9zq.wav", true, true},
      {"nalfor_abcdefgh.wav", false, false},
      {"nalfor_notes.wav", true, false},
      {"nalfor_QRSTUVWX.wav", true, false},
      {"nalfor_abcdefgh.wav.txt", true, false},
      {"nalfor_abcdefghi.wav", true, false},
      {"holiday.wav", true, false},
  };
  for (const Case& c : cases) {
    std::ofstream(folder / c.name) << "RIFF";
    if (c.old) fs::last_write_time(folder / c.name, old_time);
  }
  // The name fits the pattern, as "folder00" has eight characters, so the entry survives because
  // of its type.
  fs::create_directory(folder / "nalfor_folder00.wav");  // not a file
  std::error_code ec;                                    // Windows sets no folder times this way
  fs::last_write_time(folder / "nalfor_folder00.wav", old_time, ec);
  Recorder::remove_leftovers(folder.path());
  for (const Case& c : cases) EXPECT_NE(fs::exists(folder / c.name), c.removed) << c.name;
  EXPECT_TRUE(fs::exists(folder / "nalfor_folder00.wav"));
  Recorder::remove_leftovers(folder / "missing");  // quietly nothing
}

TEST(RecorderFile, AFileThatCannotBeWrittenKeepsTheBlocksForALaterStop) {
  Rig rig;
  // The folder is not created yet, so the first stop() has nowhere to write.
  std::filesystem::path missing = rig.folder / "not-yet";
  Recorder recorder({}, std::nullopt, Recorder::Services{rig.backend, missing, {}});
  recorder.start();
  rig.backend->deliver(std::vector<std::int16_t>(512, 300));
  // The exception comes after the stream has been closed and the recorder has become idle, so the
  // caller need not clean up.
  EXPECT_THROW(recorder.stop(), std::system_error);
  EXPECT_FALSE(recorder.is_recording());
  EXPECT_EQ(rig.backend->running_streams(), 0);

  // Once the folder exists, a second stop() writes the blocks that the first one kept. Dropping
  // them before a successful write would lose the user's recording.
  std::filesystem::create_directories(missing);
  std::string path = recorder.stop();
  EXPECT_EQ(testing::recorded_samples(path), std::vector<std::int16_t>(512, 300));
  EXPECT_TRUE(recorder.had_audio());
}

TEST(RecorderState, ASecondStartWhileRecordingChangesNothing) {
  Rig rig;
  auto recorder = rig.make();
  recorder->start();
  rig.backend->deliver(std::vector<std::int16_t>(512, 500));
  // Changing the device would show if the second start opened anything: the number of attempts
  // would grow and the device name would change.
  recorder->device = 2;
  recorder->start();
  EXPECT_EQ(rig.backend->attempts().size(), 1u);
  EXPECT_EQ(rig.backend->running_streams(), 1);
  EXPECT_EQ(recorder->last_device_name, "Line In");
  // This block is silent, so had_audio() can be true at the end only if the second start did not
  // reset the statistics of the loud block before it.
  rig.backend->deliver(std::vector<std::int16_t>(512, 0));
  std::string path = recorder->stop();
  EXPECT_EQ(testing::recorded_samples(path).size(), 1024u);
  EXPECT_TRUE(recorder->had_audio()) << "the statistics of the first block survive";
}

// A stream that opened has not necessarily captured anything: the recording
// is live at its first stored block, once, and anew for each recording.
TEST(RecorderState, CaptureIsLiveAtTheFirstStoredBlockNotAtStart) {
  Rig rig;
  auto recorder = rig.make();
  int live = 0;
  recorder->start([&] { ++live; });
  EXPECT_TRUE(recorder->is_recording());
  EXPECT_FALSE(recorder->is_live());
  rig.backend->deliver(std::vector<std::int16_t>{});
  EXPECT_FALSE(recorder->is_live()) << "an empty block captures nothing";
  // Silence counts as captured sound: being live depends on samples being stored, not on how loud
  // they are.
  rig.backend->deliver(std::vector<std::int16_t>(512, 0));
  EXPECT_EQ(live, 1);
  EXPECT_TRUE(recorder->is_live());
  rig.backend->deliver(std::vector<std::int16_t>(512, 0));
  EXPECT_EQ(live, 1);
  recorder->stop();
  EXPECT_FALSE(recorder->is_live());

  // The new callback adds 10, so 1 + 10 = 11 shows that it ran once and that the first recording's
  // callback did not run again.
  recorder->start([&] { live += 10; });
  EXPECT_FALSE(recorder->is_live());
  rig.backend->deliver(std::vector<std::int16_t>(512, 0));
  EXPECT_EQ(live, 11);
  recorder->stop();

  rig.backend->devices[0].refuse_every_rate = true;
  EXPECT_THROW(recorder->start([&] { live += 100; }), RecorderError);
  EXPECT_FALSE(rig.backend->deliver(std::vector<std::int16_t>(512, 0)));
  // Passes a block past the missing stream. The callback of the failed start must not run, or live
  // would jump to 111.
  Access::consume(*recorder, std::vector<std::int16_t>(512, 0));
  EXPECT_EQ(live, 11);
  EXPECT_FALSE(recorder->is_live());
}

TEST(RecorderState, StatisticsLastUntilTheNextStart) {
  Rig rig;
  auto recorder = rig.make();
  recorder->start();
  rig.backend->deliver(std::vector<std::int16_t>(512, 2000));
  recorder->stop();
  EXPECT_TRUE(recorder->had_audio());
  // Stopping while idle writes another file but leaves the statistics alone; only a start resets
  // them, as the check below shows.
  recorder->stop();
  EXPECT_TRUE(recorder->had_audio());
  recorder->start();
  EXPECT_FALSE(recorder->had_audio());
  recorder->stop();
}

TEST(RecorderState, BlocksAfterStopAreNotStored) {
  Rig rig;
  auto recorder = rig.make();
  recorder->start();
  recorder->stop();
  // A late block from the audio thread may arrive after stop(). It must touch neither the
  // statistics nor the levels, nor turn up in the file of the next stop().
  Access::consume(*recorder, std::vector<std::int16_t>(512, 9000));
  EXPECT_FALSE(recorder->had_audio());
  EXPECT_TRUE(rig.taken_levels().empty());
  EXPECT_EQ(testing::recorded_samples(recorder->stop()).size(), 0u);
}

TEST(RecorderLevel, AFullScalePeakHoldsAndThenReleases) {
  Rig rig;
  auto recorder = rig.make();
  recorder->start();
  std::vector<std::int16_t> peak(512, 0);
  peak[100] = -32768;  // raw value 6.0: a peak of 32768, RMS far below 6/14 of full scale
  Access::consume(*recorder, peak);
  // Each silent block multiplies the raw value by 0.78, while the reported level is capped at 1.0.
  // The raw value after seven blocks is about 1.05, still shown as 1.0, and after eight it is
  // 0.82.
  for (int i = 0; i < 10; ++i) Access::consume(*recorder, std::vector<std::int16_t>(512, 0));
  auto levels = rig.taken_levels();
  ASSERT_EQ(levels.size(), 11u);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(levels[i], 1.0) << i;
  EXPECT_NEAR(levels[8], 6.0 * std::pow(0.78, 8), 1e-12);
  EXPECT_NEAR(levels[8], 0.82, 0.005);
  EXPECT_NEAR(levels[9], 0.64, 0.005);
  // The exact ratio shows that the decay works on the uncapped value and that silence adds nothing
  // to it.
  EXPECT_NEAR(levels[10] / levels[9], 0.78, 1e-12);
  recorder->stop();
  EXPECT_TRUE(recorder->had_audio());
}

TEST(RecorderLevel, TheLevelRisesAtOnceAndMixesOnTheWayDown) {
  Rig rig;
  auto recorder = rig.make();
  recorder->start();
  Access::consume(*recorder, std::vector<std::int16_t>(512, 1000));  // rms = peak = 1000
  Access::consume(*recorder, std::vector<std::int16_t>(512, 100));
  Access::consume(*recorder, std::vector<std::int16_t>(512, 3000));
  auto levels = rig.taken_levels();
  ASSERT_EQ(levels.size(), 3u);
  const double first = 1000.0 / 32768.0 * 14.0;
  EXPECT_NEAR(levels[0], first, 1e-6);
  // A falling level keeps 78 percent of the old value and takes 22 percent of the new one: 0.427 *
  // 0.78 + 0.043 * 0.22 gives about 0.343. A rising level is taken over directly, as in the third
  // block.
  EXPECT_NEAR(levels[1], first * 0.78 + 100.0 / 32768.0 * 14.0 * 0.22, 1e-6);
  EXPECT_NEAR(levels[2], 1.0, 0.0);  // 1.28 reported as 1.0
  recorder->stop();
}

TEST(RecorderAudibility, ThresholdsOnPeakAndRms) {
  struct Case {
    const char* what;
    // The blocks may differ in length, and the RMS covers the whole recording. The single 81 would
    // have an RMS of 81 in its own block, but over all 16513 samples it is about 5, so that case
    // is silent. With 82 the peak alone decides.
    std::vector<std::vector<std::int16_t>> blocks;
    bool audible;
  } cases[] = {
      {"nothing", {}, false},
      {"silence", {std::vector<std::int16_t>(512, 0)}, false},
      {"one sample of 82",
       {[] {
         std::vector<std::int16_t> b(512, 0);
         b[7] = 82;
         return b;
       }()},
       true},
      {"one sample of -82",
       {[] {
         std::vector<std::int16_t> b(512, 0);
         b[7] = -82;
         return b;
       }()},
       true},
      {"one sample of 81",
       {[] {
         std::vector<std::int16_t> b(512, 0);
         b[7] = 81;
         return b;
       }()},
       false},
      {"steady 32 (rms below 32.768)", {std::vector<std::int16_t>(512, -32)}, false},
      {"steady 33 (rms above 32.768)", {std::vector<std::int16_t>(512, 33)}, true},
      {"81 late in a long quiet recording",
       {std::vector<std::int16_t>(16000, 5), std::vector<std::int16_t>(512, 0), {81}},
       false},
      {"82 late in a long quiet recording",
       {std::vector<std::int16_t>(16000, 5), std::vector<std::int16_t>(512, 0), {82}},
       true},
  };
  for (const Case& c : cases) {
    Rig rig;
    auto recorder = rig.make();
    recorder->start();
    // Goes through consume() so that each block is counted as written, without a stream or a rate
    // conversion in between.
    for (const auto& block : c.blocks) Access::consume(*recorder, block);
    recorder->stop();
    EXPECT_EQ(recorder->had_audio(), c.audible) << c.what;
  }
}

// The test-input feed, paced by a pause that lets a chosen number of blocks
// through and then holds the feed until the recording ends.
class Pacer {
 public:
  explicit Pacer(int blocks) : blocks_(blocks) {}

  // Takes a reference to the pointer because the recorder does not exist yet when the pause is
  // made. The pointer must be set before start(), and both it and the Pacer must outlive the
  // recorder.
  std::function<void(std::chrono::microseconds)> pause(const Recorder*& recorder) {
    return [this, &recorder](std::chrono::microseconds interval) {
      // One block of 512 samples at 16 kHz lasts 32000 microseconds.
      EXPECT_EQ(interval.count(), 32000);
      std::unique_lock lock(mutex_);
      ++count_;
      changed_.notify_all();
      if (count_ < blocks_) return;
      // Sleeping with the lock held would keep wait() from returning, so stop() would never be
      // called and this loop would not end.
      lock.unlock();
      while (recorder->is_recording()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
  }
  void wait() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return count_ >= blocks_; });
  }

 private:
  int blocks_;
  std::mutex mutex_;
  std::condition_variable changed_;
  int count_ = 0;
};

TEST(RecorderTestInput, AShortFileIsFedInBlocksThenSilence) {
  Rig rig;
  ScratchDir files{"feed"};
  std::vector<std::int16_t> speech(1000);
  // The values 1 to 1000 are distinct and never zero, so a lost or repeated sample shows, and so
  // does the point where the silence starts.
  for (std::size_t i = 0; i < speech.size(); ++i) speech[i] = static_cast<std::int16_t>(1 + i);
  testing::write_bytes(files / "short.wav", testing::wav_bytes(16000, 1, speech));
  TestInput input((files / "short.wav").string());

  // The pause follows each block, so four pauses mean four stored blocks, with the feed held
  // before a fifth.
  Pacer pacer(4);
  const Recorder* watched = nullptr;
  auto recorder = rig.make(std::nullopt, pacer.pause(watched));
  watched = recorder.get();
  std::atomic<int> live{0};
  recorder->start([&] { ++live; });
  pacer.wait();
  std::string path = recorder->stop();
  EXPECT_EQ(live.load(), 1) << "the feed is live from its first block";

  // 512 + 488 samples of the file, then two blocks of 512 zeros.
  std::vector<std::int16_t> expected = speech;
  // The partial block of 488 samples is not padded, so the silence starts right after sample 1000
  // and the total is 2024.
  expected.resize(1000 + 2 * 512, 0);
  EXPECT_EQ(testing::recorded_samples(path), expected);
  EXPECT_EQ(rig.taken_levels().size(), 4u);
  EXPECT_TRUE(recorder->had_audio());
  EXPECT_TRUE(rig.backend->attempts().empty()) << "no device is opened for the test input";
}

TEST(RecorderTestInput, AStereoFileIsReducedToItsFirstChannelAndConvertedAsAWhole) {
  Rig rig;
  ScratchDir files{"feed"};
  const std::size_t frames = 44100 / 10;  // 4410 frames at 44.1 kHz: 1600 samples at 16 kHz
  std::vector<std::int16_t> left(frames), interleaved;
  for (std::size_t i = 0; i < frames; ++i) {
    left[i] = static_cast<std::int16_t>(std::lround(9000.0 * std::sin(0.05 * static_cast<double>(i))));
    interleaved.push_back(left[i]);
    // The loud alternating right channel would spoil the result if any of it were mixed into the
    // left one.
    interleaved.push_back(static_cast<std::int16_t>(i % 2 ? 30000 : -30000));
  }
  testing::write_bytes(files / "stereo.wav", testing::wav_bytes(44100, 2, interleaved));
  TestInput input((files / "stereo.wav").string());

  Pacer pacer(4);
  const Recorder* watched = nullptr;
  auto recorder = rig.make(std::nullopt, pacer.pause(watched));
  watched = recorder.get();
  recorder->start();
  pacer.wait();
  auto stored = testing::recorded_samples(recorder->stop());

  // One conversion of the whole channel (block-wise conversion would differ at
  // every block boundary), fed as 512, 512, 512 and the last 64 samples.
  std::vector<std::int16_t> whole = resample(left, 44100, 16000);
  ASSERT_EQ(whole.size(), 1600u);
  EXPECT_EQ(stored, whole);
}

TEST(RecorderTestInput, AnUnreadableFileIsLoggedAndFeedsNothing) {
  ScratchDir files{"bad"};
  // Returns a copy of the file with some bytes replaced. The offsets used below are those of the
  // 44-byte header: 20 holds the format tag, 34 the bits per sample and 40 the length of the data.
  auto with = [](std::vector<std::uint8_t> bytes, std::size_t at, std::vector<std::uint8_t> patch) {
    std::copy(patch.begin(), patch.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at));
    return bytes;
  };
  // This valid file has 200 bytes of samples. The patched length 0x2710 claims 10000, and
  // 0xFFFFFFF0 would wrap around to a small number if an offset were added in 32 bits.
  const auto good = testing::wav_bytes(16000, 1, std::vector<std::int16_t>(100, 1000));
  struct Case {
    const char* file;
    std::optional<std::vector<std::uint8_t>> bytes;  // absent: no such file
    const char* message;
  } cases[] = {
      {"missing.wav", std::nullopt, ""},
      {"not-riff.wav", std::vector<std::uint8_t>(64, 'x'), "not a RIFF file"},
      {"truncated.wav", std::vector<std::uint8_t>(good.begin(), good.begin() + 30), "truncated fmt chunk"},
      {"8-bit.wav", with(good, 34, {8, 0}), "unsupported sample width of 8 bits"},
      {"24-bit.wav", with(good, 34, {24, 0}), "unsupported sample width of 24 bits"},
      {"float.wav", with(with(good, 34, {32, 0}), 20, {3, 0}), "not PCM (format tag 3)"},
      {"long-data.wav", with(good, 40, {0x10, 0x27, 0, 0}), "data chunk longer than the file"},
      {"huge.wav", with(good, 40, {0xF0, 0xFF, 0xFF, 0xFF}), "data chunk longer than the file"},
  };
  for (const Case& c : cases) {
    Rig rig;
    std::filesystem::path file = files / c.file;
    if (c.bytes) testing::write_bytes(file, *c.bytes);
    TestInput input(file.string());
    auto recorder = rig.make();
    ::testing::internal::CaptureStderr();
    recorder->start();
    std::string path = recorder->stop();  // waits for the feed to end
    std::string log = ::testing::internal::GetCapturedStderr();
    std::string prefix = "Nalfor: cannot read test wav " + file.string() + ": ";
    EXPECT_EQ(log.rfind(prefix, 0), 0u) << c.file << ": " << log;
    // For the missing file the message is empty, as the wording comes from the system; that case
    // checks just the prefix and the line ending.
    EXPECT_NE(log.find(std::string(c.message) + "\r\n"), std::string::npos) << c.file << ": " << log;
    // One newline means one log line: a bad file is reported once.
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
    // The recording still ends normally, with a file that holds a header and no samples, not even
    // silence.
    EXPECT_EQ(std::filesystem::file_size(platform::path_from_utf8(path)), 44u) << c.file;
    EXPECT_FALSE(recorder->had_audio()) << c.file;
  }
}

TEST(RecorderTestInput, AFeedThatOutlivesStopNeverFeedsTheNextRecording) {
  Rig rig;
  ScratchDir files{"feed"};
  testing::write_bytes(files / "loud.wav", testing::wav_bytes(16000, 1, std::vector<std::int16_t>(5000, 7000)));
  TestInput input((files / "loud.wav").string());

  // The first feed hangs in its pause until released; later ones run freely.
  std::mutex mutex;
  std::condition_variable changed;
  int pauses = 0;
  bool released = false;
  auto recorder = rig.make(std::nullopt, [&](std::chrono::microseconds) {
    std::unique_lock lock(mutex);
    // The count is raised under the lock, so exactly one call, the first feed's, takes the hanging
    // branch, and the main thread can wait for it to get there.
    if (++pauses == 1) {
      changed.notify_all();
      changed.wait(lock, [&] { return released; });
    } else {
      // Unlocked before sleeping, so that a running feed does not block the main thread when it
      // sets released.
      lock.unlock();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  recorder->start();
  {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return pauses == 1; });
  }
  std::string first = recorder->stop();  // gives up waiting after 2 s
  // The first feed hung after its first block, so that is all the file holds of the 5000 loud
  // samples.
  EXPECT_EQ(testing::recorded_samples(first), std::vector<std::int16_t>(512, 7000));

  testing::write_bytes(files / "quiet.wav", testing::wav_bytes(16000, 1, std::vector<std::int16_t>(600, 3)));
  TestInput quiet((files / "quiet.wav").string());
  recorder->start();
  {
    // Released only after the second start(). Woken earlier, the old feed would find the recorder
    // idle and the test would not cover a feed that meets a newer recording.
    std::lock_guard lock(mutex);
    released = true;  // the old feed wakes up inside the new recording
  }
  changed.notify_all();
  while (rig.taken_levels().size() < 4) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  auto second = testing::recorded_samples(recorder->stop());
  // One of the four levels counted above belongs to the first recording, so at least three blocks
  // of the second are in: 512 and 88 samples of the file and 512 of silence.
  ASSERT_GE(second.size(), 600u);
  // A block from the old feed would bring in samples of 7000; its wake-up must store nothing in
  // this recording.
  EXPECT_TRUE(std::all_of(second.begin(), second.end(), [](std::int16_t s) { return s == 3 || s == 0; }));
  EXPECT_FALSE(recorder->had_audio());
}

TEST(RecorderTestInput, AnEmptyFileFeedsOnlySilence) {
  Rig rig;
  ScratchDir files{"feed"};
  // Has a rate and a channel count but no frames, so the conversion from 44.1 kHz and the
  // reduction to one channel must both cope with empty input.
  testing::write_bytes(files / "empty.wav", testing::wav_bytes(44100, 2, {}));
  TestInput input((files / "empty.wav").string());
  Pacer pacer(2);
  const Recorder* watched = nullptr;
  auto recorder = rig.make(std::nullopt, pacer.pause(watched));
  watched = recorder.get();
  recorder->start();
  pacer.wait();
  // Two pauses stand for two blocks of zeros: unlike an unreadable file, an empty one keeps the
  // feed running.
  EXPECT_EQ(testing::recorded_samples(recorder->stop()), std::vector<std::int16_t>(1024, 0));
  EXPECT_FALSE(recorder->had_audio());
}

}  // namespace
}  // namespace nalfor::audio
