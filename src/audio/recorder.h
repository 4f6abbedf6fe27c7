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

namespace nalfor {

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
    std::shared_ptr<audio::AudioBackend> backend;  // default: the system's PortAudio
    std::filesystem::path temp_folder;             // default: the user's temporary folder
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

  // The conversion applied to every block from a device at another rate.
  static std::vector<std::int16_t> _resample(std::span<const std::int16_t> samples, int source_rate, int target_rate);

 private:
  friend struct RecorderTestAccess;
  struct Feed;

  std::vector<int> _candidate_rates();
  std::optional<std::string> _describe_device();
  void _audio_callback(const std::int16_t* block, std::size_t frames, int channels, const audio::StreamTime& time,
                       audio::StreamStatus status);
  void _consume(std::span<const std::int16_t> samples) { _consume(samples, nullptr); }
  // From a test-input feed: nothing is stored once that feed has been cancelled.
  void _consume(std::span<const std::int16_t> samples, const Feed* feed);
  void _stream_fake_wav(const std::string& path, const std::shared_ptr<Feed>& feed);

  // The device index to open (absent: the default input); a name is looked up.
  std::optional<int> _device_index();
  audio::DeviceInfo _input_device_info();
  void _stop_feed(std::chrono::milliseconds longest_wait);
  std::string _write_wav(const audio::SampleBuffer& samples);

  Services services_;

  mutable std::mutex _lock;
  bool _recording = false;                                    // guarded by _lock
  audio::SampleBuffer _frames;                                // guarded by _lock
  bool _limit_reached = false;                                // guarded by _lock
  bool _live = false;                                         // guarded by _lock
  LiveCallback _on_live;                                      // guarded by _lock
  std::chrono::seconds _max_duration = DEFAULT_MAX_DURATION;  // guarded by _lock
  std::function<void()> _on_limit;                            // guarded by _lock
  std::unique_ptr<audio::InputStream> _stream;
  std::shared_ptr<Feed> _fake_thread;
  std::vector<std::shared_ptr<Feed>> _lingering_feeds;  // outlived stop()'s wait
  std::atomic<int> _native_rate{SAMPLE_RATE};

  // Written by the delivering thread only; atomic so that a reader on another
  // thread never races with it.
  std::atomic<int> _max_abs{0};
  std::atomic<double> _sum_sq{0.0};
  std::atomic<std::uint64_t> _n_samples{0};
  std::atomic<double> _peak_env{0.0};

  // Scratch buffers of the audio thread, reused from block to block.
  std::vector<std::int16_t> _first_channel;
  std::vector<std::int16_t> _converted;
};

}  // namespace nalfor
