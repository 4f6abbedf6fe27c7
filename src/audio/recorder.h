#pragma once
// One recording at a time from an input device (or from a test WAV file named
// by NALFOR_TEST_INPUT_WAV), handed over as a temporary 16 kHz mono 16-bit WAV
// file, with a live level for the overlay and a verdict on whether anything
// audible was captured.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "audio/audio_backend.h"
#include "audio/sample_buffer.h"
#include "base/audio_format.h"

namespace nalfor::audio {

// An input device: an index of the audio library's device list, or a device name.
using InputDevice = std::variant<int, std::string>;

// "Cannot open input device {device}: {error}" from start().
class RecorderError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Recorder {
 public:
  static constexpr int SAMPLE_RATE = base::SAMPLE_RATE;
  static constexpr int CHANNELS = 1;
  static constexpr std::string_view DTYPE = "int16";

  using LevelCallback = std::function<void(double level)>;
  // The input is being captured: the first block of a recording is stored.
  using LiveCallback = std::function<void()>;

  static constexpr std::chrono::seconds DEFAULT_MAX_DURATION{30 * 60};

  // What the recorder runs on; every member has a working default.
  struct Services {
    std::shared_ptr<AudioBackend> backend;  // default: the system's PortAudio
    std::filesystem::path temp_folder;      // default: the user's temporary folder
    // The pause between test-input blocks; default: sleeping on this thread.
    std::function<void(std::chrono::microseconds)> pause;
  };

  // Deletes recordings that an earlier run left in `folder` (one that quit or
  // crashed during a transcription) once they are older than `age`. Only files
  // with the recorder's own names are touched; errors are ignored.
  static void remove_leftovers(const std::filesystem::path& folder, std::chrono::hours age = std::chrono::hours(24));

  explicit Recorder(LevelCallback level_callback = {}, std::optional<InputDevice> device = std::nullopt,
                    Services services = {});
  ~Recorder();
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  // Set at construction; called on the delivering thread with each block's level.
  LevelCallback level_callback;
  // Takes effect at the next start(); absent means the system's default input.
  std::optional<InputDevice> device;
  // Name of the device that the latest start() from a device went for.
  std::optional<std::string> last_device_name;

  // The longest recording (DEFAULT_MAX_DURATION unless set): later samples
  // are dropped, and `on_limit` is called once per recording, on the
  // delivering thread, when the limit is hit.
  void set_limit(std::chrono::seconds max_duration, std::function<void()> on_limit);

  // Begins a recording; does nothing while one is in progress. Throws
  // RecorderError when no rate can be opened. `on_live` is called once, on the
  // delivering thread, when the recording's first block has been stored: a
  // stream that opened has not necessarily delivered anything yet.
  void start(LiveCallback on_live = {});
  // Ends the recording and writes the WAV file; returns its full path (UTF-8).
  // The file belongs to the caller. Throws when the file cannot be written.
  std::string stop();
  bool is_recording() const;
  // Recording, and its first block has been stored.
  bool is_live() const;
  // Whether the latest recording held audible signal; read after stop().
  bool had_audio() const;

 private:
  friend struct RecorderTestAccess;
  struct Feed;

  std::vector<int> candidate_rates();
  std::optional<std::string> device_name();
  void audio_callback(const std::int16_t* block, std::size_t frames, int channels, const StreamTime& time,
                      StreamStatus status);
  void consume(std::span<const std::int16_t> samples) { consume(samples, nullptr); }
  // From a test-input feed: nothing is stored once that feed has been cancelled.
  void consume(std::span<const std::int16_t> samples, const Feed* feed);
  void stream_fake_wav(const std::string& path, const std::shared_ptr<Feed>& feed);

  // The device index to open (absent: the default input); a name is looked up.
  std::optional<int> device_index();
  DeviceInfo input_device_info();
  void stop_feed(std::chrono::milliseconds longest_wait);
  std::string write_wav(const SampleBuffer& samples);

  Services services_;

  mutable std::mutex mutex_;
  bool recording_ = false;                                    // guarded by mutex_
  SampleBuffer frames_;                                       // guarded by mutex_
  bool limit_reached_ = false;                                // guarded by mutex_
  bool live_ = false;                                         // guarded by mutex_
  LiveCallback on_live_;                                      // guarded by mutex_
  std::chrono::seconds max_duration_ = DEFAULT_MAX_DURATION;  // guarded by mutex_
  std::function<void()> on_limit_;                            // guarded by mutex_
  std::unique_ptr<InputStream> stream_;
  std::shared_ptr<Feed> fake_thread_;
  std::vector<std::shared_ptr<Feed>> lingering_feeds_;  // outlived stop()'s wait
  std::atomic<int> native_rate_{SAMPLE_RATE};

  // Written by the delivering thread only; atomic so that a reader on another
  // thread never races with it.
  std::atomic<int> max_abs_{0};
  std::atomic<double> sum_sq_{0.0};
  std::atomic<std::uint64_t> n_samples_{0};
  std::atomic<double> peak_env_{0.0};

  // Scratch buffers of the audio thread, reused from block to block.
  std::vector<std::int16_t> first_channel_;
  std::vector<std::int16_t> converted_;
};

}  // namespace nalfor::audio
