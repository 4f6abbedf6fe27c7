/*
 * Serves device and host API queries from tables its owner fills in, and opens streams whose
 * blocks come either from the owner's deliver() or from a thread per stream that loops a signal.
 * The backend lists started streams under mutex_: start() adds a stream, stop() and vanish() take
 * it out. Each stream also has a delivery_ lock, held while its callback runs. Where the code here
 * needs both locks at once, it takes mutex_ first; the opposite order could deadlock.
 */
#include "audio/audio_backend_standin.h"

#include <algorithm>
#include <atomic>
#include <thread>

namespace nalfor::audio {

class AudioBackendStandin::Stream : public InputStream {
 public:
  Stream(AudioBackendStandin& owner, DeviceStandin device, int channels, unsigned long frames, BlockCallback callback,
         std::vector<std::int16_t> live_signal, std::chrono::microseconds pause)
      : owner_(owner),
        device_(std::move(device)),
        channels_(channels),
        frames_(frames),
        callback_(std::move(callback)),
        live_signal_(std::move(live_signal)),
        pause_(pause) {}
  ~Stream() override {
    try {
      close();
    } catch (const AudioError&) {
      // a vanished device: the stream is released all the same
    }
  }

  // A second start while running does nothing. A start that fails throws before the stream reaches
  // the owner's list, so deliver() cannot pick it.
  void start() override {
    if (closed_) throw AudioError("Error starting stream: stream is closed");
    if (running_) return;
    if (device_.fail_on_start) throw AudioError("Error starting stream: Unanticipated host error [PaErrorCode -9999]");
    running_ = true;
    owner_.started(this);
    if (!live_signal_.empty()) {
      stop_live_ = false;
      live_ = std::thread([this] { run_live(); });
    }
  }

  // Leaving the owner's list comes first, so deliver() cannot pick this stream again; only then
  // does it wait for blocks still in progress. Calling it from the stream's own callback would
  // wait for itself.
  void stop() override {
    if (running_) {
      // Like the audio library: no callback runs once this returns.
      owner_.ended(this);
      stop_live_ = true;
      // Joined before delivery_ is taken: run_live() needs that lock for its last block and would
      // otherwise never finish.
      if (live_.joinable()) live_.join();
      std::lock_guard lock(delivery_);
      running_ = false;
    }
    // Thrown last, when the thread is already joined, so a stream whose device vanished is shut
    // down even though the call fails.
    if (gone_) throw AudioError("Error stopping stream: Unanticipated host error [PaErrorCode -9999]");
  }

  void close() override {
    // Set before stop(), which may throw; start() then refuses the stream either way.
    closed_ = true;
    stop();
  }

  // Taking delivery_ waits for a block in progress, so no live block is delivered once this
  // returns.
  void vanish() {
    std::lock_guard lock(delivery_);
    gone_ = true;
  }

  void deliver(std::span<const std::int16_t> interleaved, StreamStatus status) {
    // Counts whole frames only: 5 samples on 2 channels make 2 frames. The lower bound of 1 keeps
    // the division valid.
    std::size_t frames = interleaved.size() / static_cast<std::size_t>(std::max(channels_, 1));
    callback_(interleaved.data(), frames, channels_, StreamTime{}, status);
  }

  // Serialises deliveries with stop(), so stop() returns after the last one.
  std::mutex delivery_;

 private:
  void run_live() {
    std::vector<std::int16_t> block(frames_ * static_cast<std::size_t>(channels_));
    std::size_t position = 0;
    while (!stop_live_) {
      for (auto& sample : block) {
        sample = live_signal_[position];
        // start() launches this thread only for a non-empty signal, so the divisor is not zero.
        // With 3 signal samples and blocks of 4, the first block holds samples 0, 1, 2, 0 and the
        // next begins at 1.
        position = (position + 1) % live_signal_.size();
      }
      {
        std::lock_guard lock(delivery_);
        if (!gone_) deliver(block, 0);
      }
      std::this_thread::sleep_for(pause_);
    }
  }

  // Called by start() and by stop() on a running stream, so the backend must outlive its running
  // streams.
  AudioBackendStandin& owner_;
  DeviceStandin device_;
  int channels_;
  unsigned long frames_;
  BlockCallback callback_;
  std::vector<std::int16_t> live_signal_;
  std::chrono::microseconds pause_;
  bool running_ = false;
  bool closed_ = false;
  std::atomic<bool> stop_live_{false};
  std::atomic<bool> gone_{false};
  std::thread live_;
};

int AudioBackendStandin::device_count() {
  if (device_query_error) throw AudioError(*device_query_error);
  return static_cast<int>(devices.size());
}

DeviceInfo AudioBackendStandin::device_info(int index) {
  if (device_query_error) throw AudioError(*device_query_error);
  if (index < 0 || index >= static_cast<int>(devices.size())) {
    throw AudioError("Error querying device " + std::to_string(index));
  }
  const DeviceStandin& d = devices[static_cast<std::size_t>(index)];
  return DeviceInfo{d.name, d.host_api, d.max_input_channels, d.default_sample_rate};
}

int AudioBackendStandin::host_api_count() {
  if (host_api_error) throw AudioError(*host_api_error);
  return static_cast<int>(host_apis.size());
}

std::string AudioBackendStandin::host_api_name(int index) {
  if (host_api_error) throw AudioError(*host_api_error);
  if (index < 0 || index >= static_cast<int>(host_apis.size())) {
    throw AudioError("Error querying host API " + std::to_string(index));
  }
  return host_apis[static_cast<std::size_t>(index)];
}

std::optional<int> AudioBackendStandin::default_input_device() {
  if (device_query_error) throw AudioError(*device_query_error);
  return default_input;
}

std::unique_ptr<InputStream> AudioBackendStandin::open_input_stream(std::optional<int> device, int sample_rate,
                                                                    int channels, unsigned long frames_per_buffer,
                                                                    BlockCallback callback) {
  OpenAttempt attempt{device, sample_rate, channels, frames_per_buffer, false};
  // Holds the attempt by reference, so the successful path can set `opened` first and have it
  // logged. The device is logged as requested: absent when the default was used.
  auto record = [&] {
    std::lock_guard lock(mutex_);
    attempts_.push_back(attempt);
  };
  std::optional<int> index = device ? device : default_input;
  if (!index) {
    record();
    throw AudioError("Error opening input stream: no default input device");
  }
  if (*index < 0 || *index >= static_cast<int>(devices.size())) {
    record();
    throw AudioError("Error querying device " + std::to_string(*index));
  }
  const DeviceStandin& d = devices[static_cast<std::size_t>(*index)];
  if (d.max_input_channels < channels) {
    record();
    throw AudioError("Error opening input stream: Invalid number of channels [PaErrorCode -9998]");
  }
  if (d.refuse_every_rate || d.refused_rates.count(sample_rate) > 0) {
    record();
    throw AudioError("Error opening input stream: Invalid sample rate [PaErrorCode -9997]");
  }
  attempt.opened = true;
  record();
  // The stream gets its own copy of the device entry, signal and pause; later edits to the table
  // affect only later opens.
  return std::make_unique<Stream>(*this, d, channels, frames_per_buffer, std::move(callback), live_signal, live_pause);
}

std::vector<AudioBackendStandin::OpenAttempt> AudioBackendStandin::attempts() const {
  std::lock_guard lock(mutex_);
  return attempts_;
}

int AudioBackendStandin::running_streams() const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(running_.size());
}

bool AudioBackendStandin::deliver(std::span<const std::int16_t> interleaved, StreamStatus status) {
  std::unique_lock lock(mutex_);
  if (running_.empty()) return false;
  Stream* stream = running_.back();
  // Taken while mutex_ is still held, so the stream cannot leave the list and finish stopping in
  // between. mutex_ is then released, which lets the callback call attempts() or
  // running_streams().
  std::lock_guard delivery(stream->delivery_);
  lock.unlock();
  stream->deliver(interleaved, status);
  return true;
}

void AudioBackendStandin::vanish() {
  std::lock_guard lock(mutex_);
  for (Stream* stream : running_) stream->vanish();
  // The streams still count themselves as running, so a later stop() joins their live threads
  // before it throws.
  running_.clear();
}

void AudioBackendStandin::started(Stream* stream) {
  std::lock_guard lock(mutex_);
  running_.push_back(stream);
}

void AudioBackendStandin::ended(Stream* stream) {
  std::lock_guard lock(mutex_);
  // Does nothing for a stream that vanish() has already taken out.
  running_.erase(std::remove(running_.begin(), running_.end(), stream), running_.end());
}

}  // namespace nalfor::audio
