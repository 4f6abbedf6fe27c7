#pragma once
// An in-process audio backend over a device table that the owner fills in:
// devices that refuse some rates or fail to start, odd default rates, devices
// without names, failing enumeration. Streams deliver blocks when asked to
// (deliver(), on the caller's thread) or, with a live signal, on a thread of
// their own until stopped, the way the audio library's callback thread does.
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "audio/audio_backend.h"

namespace nalfor::audio {

struct DeviceStandin {
  DeviceStandin(std::optional<std::string> name_ = std::nullopt, int host_api_ = 0, int max_input_channels_ = 1,
                std::optional<double> default_sample_rate_ = 44100.0)
      : name(std::move(name_)),
        host_api(host_api_),
        max_input_channels(max_input_channels_),
        default_sample_rate(default_sample_rate_) {}

  std::optional<std::string> name;
  int host_api = 0;
  int max_input_channels = 1;
  std::optional<double> default_sample_rate = 44100.0;
  std::set<int> refused_rates;  // opening at one of these fails
  bool refuse_every_rate = false;
  bool fail_on_start = false;
};

class AudioBackendStandin : public AudioBackend {
 public:
  struct OpenAttempt {
    std::optional<int> device;
    int sample_rate = 0;
    int channels = 0;
    unsigned long frames_per_buffer = 0;
    bool opened = false;
  };

  // The table; set it up before handing the backend out, or between recordings.
  std::vector<DeviceStandin> devices;
  std::vector<std::string> host_apis = {"MME"};
  std::optional<int> default_input;
  std::optional<std::string> device_query_error;  // every device query fails with it
  std::optional<std::string> host_api_error;      // every host API query fails with it
  // When not empty, a started stream delivers this signal (looped, in blocks of
  // its frames per buffer) from its own thread, pausing between blocks.
  std::vector<std::int16_t> live_signal;
  std::chrono::microseconds live_pause{1000};

  int device_count() override;
  DeviceInfo device_info(int index) override;
  int host_api_count() override;
  std::string host_api_name(int index) override;
  std::optional<int> default_input_device() override;
  std::unique_ptr<InputStream> open_input_stream(std::optional<int> device, int sample_rate, int channels,
                                                 unsigned long frames_per_buffer, BlockCallback callback) override;

  std::vector<OpenAttempt> attempts() const;
  // Streams currently started (and not yet stopped or closed).
  int running_streams() const;
  // Delivers one block of interleaved frames to the most recently started
  // stream that still runs, on the calling thread. False when none runs.
  bool deliver(std::span<const std::int16_t> interleaved, StreamStatus status = 0);
  // The microphone is unplugged: every running stream stops delivering (live
  // signals too), and stopping or closing it then fails the way the audio
  // library fails on a device that is gone. The device table stays as it is;
  // take the device out of it as well to make later opens fail.
  void vanish();

 private:
  class Stream;
  friend class Stream;
  void started(Stream* stream);
  void ended(Stream* stream);

  mutable std::mutex mutex_;
  std::vector<OpenAttempt> attempts_;
  std::vector<Stream*> running_;
};

}  // namespace nalfor::audio
