#pragma once
// A thin seam over the audio library (PortAudio): the device table, the host
// APIs, the default input and 16-bit input streams with a block callback. The
// real implementation wraps PortAudio; AudioBackendStandin serves a device table
// that tests and tools fill in.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace nalfor::audio {

// A failing query or stream operation; the message is the audio library's.
class AudioError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct DeviceInfo {
  std::optional<std::string> name;  // UTF-8; absent when the device reports none
  int host_api = -1;
  int max_input_channels = 0;
  std::optional<double> default_sample_rate;
};

// Timing of a block as the audio library reports it, in seconds of its clock.
struct StreamTime {
  double input_adc_time = 0.0;
  double current_time = 0.0;
};

// Status bits of a block (input overflow and the like), as the library gives them.
using StreamStatus = unsigned long;

// Called on the audio thread for every block: `frames` interleaved frames of
// `channels` signed 16-bit samples, valid only during the call.
using BlockCallback = std::function<void(const std::int16_t* samples, std::size_t frames, int channels,
                                         const StreamTime& time, StreamStatus status)>;

// An open input stream. Destroying it closes it (stopping it first if needed).
class InputStream {
 public:
  virtual ~InputStream() = default;
  virtual void start() = 0;
  // Returns after the last callback has finished.
  virtual void stop() = 0;
  virtual void close() = 0;
};

class AudioBackend {
 public:
  virtual ~AudioBackend() = default;

  // Every query throws AudioError when the library fails.
  virtual int device_count() = 0;
  virtual DeviceInfo device_info(int index) = 0;
  virtual int host_api_count() = 0;
  virtual std::string host_api_name(int index) = 0;
  // Absent when the system has no default input device.
  virtual std::optional<int> default_input_device() = 0;

  // Opens (but does not start) an input stream of 16-bit signed samples on
  // `device` (absent: the default input device). Throws AudioError.
  virtual std::unique_ptr<InputStream> open_input_stream(std::optional<int> device, int sample_rate, int channels,
                                                         unsigned long frames_per_buffer, BlockCallback callback) = 0;
};

// The process's PortAudio, initialised on first use and never re-enumerated.
std::shared_ptr<AudioBackend> system_audio_backend();

}  // namespace nalfor::audio
