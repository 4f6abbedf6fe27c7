// The audio seam over PortAudio. PortAudio is initialised once, on first use, so
// the device list and its indices stay those of that moment for the whole run.
#include <portaudio.h>

#include <mutex>
#include <string>

#include "audio/audio_backend.h"

namespace nalfor::audio {
namespace {

std::string describe(const std::string& what, PaError error) {
  return what + ": " + Pa_GetErrorText(error) + " [PaErrorCode " + std::to_string(error) + "]";
}

// What on_block() needs for each block; PortAudio hands the callback a frame count but no channel
// count.
struct CallbackContext {
  BlockCallback callback;
  int channels = 1;
};

// Runs on PortAudio's thread with the context that was given to Pa_OpenStream.
int on_block(const void* input, void* /*output*/, unsigned long frames, const PaStreamCallbackTimeInfo* time,
             PaStreamCallbackFlags flags, void* user) {
  auto* context = static_cast<CallbackContext*>(user);
  StreamTime when;
  if (time != nullptr) {
    when.input_adc_time = time->inputBufferAdcTime;
    when.current_time = time->currentTime;
  }
  try {
    const auto* samples = static_cast<const std::int16_t*>(input);
    // PortAudio may pass no input buffer; the callback then still runs, with a null pointer and 0
    // frames.
    context->callback(samples, samples != nullptr ? frames : 0, context->channels, when, flags);
  } catch (...) {
    // Nothing may escape into PortAudio's thread; the stream goes on.
  }
  return paContinue;
}

// Owns one PortAudio stream and the context its callback uses. A null stream_ means closed:
// start() then throws, while stop() and close() do nothing.
class PortAudioStream : public InputStream {
 public:
  PortAudioStream(std::mutex& api, PaStream* stream, std::unique_ptr<CallbackContext> context)
      : api_(api), stream_(stream), context_(std::move(context)) {}
  // The body closes the stream before the members are destroyed, so the context stays valid for as
  // long as a callback can run. A failing close is swallowed, since a destructor must not throw.
  ~PortAudioStream() override {
    try {
      close();
    } catch (...) {
    }
  }

  void start() override {
    std::lock_guard lock(api_);
    if (stream_ == nullptr) throw AudioError("Error starting stream: stream is closed");
    if (PaError e = Pa_StartStream(stream_); e != paNoError) throw AudioError(describe("Error starting stream", e));
  }

  // Pa_StopStream waits for pending buffers while api_ is held, so a callback that called back
  // into this stream or the backend could deadlock.
  void stop() override {
    std::lock_guard lock(api_);
    if (stream_ == nullptr) return;
    // A stream that was never started, or is already stopped, counts as success. Only 1 means
    // stopped; an error code is negative and goes on to Pa_StopStream, which reports its own
    // failure.
    if (Pa_IsStreamStopped(stream_) == 1) return;
    if (PaError e = Pa_StopStream(stream_); e != paNoError) throw AudioError(describe("Error stopping stream", e));
  }

  void close() override {
    std::lock_guard lock(api_);
    if (stream_ == nullptr) return;
    PaStream* stream = stream_;
    // Cleared before the close is attempted, so a failure is reported once and the destructor does
    // not close the same handle again.
    stream_ = nullptr;
    // Closing a running stream aborts it; either way no callback runs afterwards.
    if (PaError e = Pa_CloseStream(stream); e != paNoError) throw AudioError(describe("Error closing stream", e));
  }

 private:
  // The backend's lock, shared with its queries and with its other streams.
  std::mutex& api_;
  PaStream* stream_;
  std::unique_ptr<CallbackContext> context_;
};

class PortAudioBackend : public AudioBackend {
 public:
  int device_count() override {
    std::lock_guard lock(api_);
    ensure_initialised();
    int n = Pa_GetDeviceCount();
    // PortAudio returns an error code as a negative count, which describe() can turn into text.
    if (n < 0) throw AudioError(describe("Error querying devices", n));
    return n;
  }

  DeviceInfo device_info(int index) override {
    std::lock_guard lock(api_);
    ensure_initialised();
    const PaDeviceInfo* info = Pa_GetDeviceInfo(index);
    // PortAudio gives null for an index out of range. The structure belongs to PortAudio, so its
    // fields are copied out.
    if (info == nullptr) throw AudioError("Error querying device " + std::to_string(index));
    DeviceInfo out;
    if (info->name != nullptr) out.name = info->name;
    out.host_api = info->hostApi;
    out.max_input_channels = info->maxInputChannels;
    out.default_sample_rate = info->defaultSampleRate;
    return out;
  }

  int host_api_count() override {
    std::lock_guard lock(api_);
    ensure_initialised();
    int n = Pa_GetHostApiCount();
    if (n < 0) throw AudioError(describe("Error querying host APIs", n));
    return n;
  }

  std::string host_api_name(int index) override {
    std::lock_guard lock(api_);
    ensure_initialised();
    const PaHostApiInfo* info = Pa_GetHostApiInfo(index);
    if (info == nullptr || info->name == nullptr) {
      throw AudioError("Error querying host API " + std::to_string(index));
    }
    return info->name;
  }

  std::optional<int> default_input_device() override {
    std::lock_guard lock(api_);
    ensure_initialised();
    PaDeviceIndex index = Pa_GetDefaultInputDevice();
    // No default device is an ordinary answer here, not an error; open_input_stream() throws in
    // the same case because it then has nothing to open.
    if (index == paNoDevice) return std::nullopt;
    return index;
  }

  std::unique_ptr<InputStream> open_input_stream(std::optional<int> device, int sample_rate, int channels,
                                                 unsigned long frames_per_buffer, BlockCallback callback) override {
    std::lock_guard lock(api_);
    ensure_initialised();
    PaDeviceIndex index = device ? *device : Pa_GetDefaultInputDevice();
    if (index == paNoDevice) throw AudioError("Error opening input stream: no default input device");
    const PaDeviceInfo* info = Pa_GetDeviceInfo(index);
    if (info == nullptr) throw AudioError("Error querying device " + std::to_string(index));

    PaStreamParameters parameters{};
    parameters.device = index;
    parameters.channelCount = channels;
    parameters.sampleFormat = paInt16;
    // The higher of the device's two default latencies: more delay, but more tolerance for a late
    // callback.
    parameters.suggestedLatency = info->defaultHighInputLatency;
    parameters.hostApiSpecificStreamInfo = nullptr;

    // Allocated on the heap because PortAudio keeps the raw pointer. Moving the unique_ptr into
    // the stream leaves the address unchanged, and if opening fails the context is freed here.
    auto context = std::make_unique<CallbackContext>();
    context->callback = std::move(callback);
    context->channels = channels;
    PaStream* stream = nullptr;
    // The null output parameters make this an input-only stream.
    PaError e =
        Pa_OpenStream(&stream, &parameters, nullptr, sample_rate, frames_per_buffer, paNoFlag, on_block, context.get());
    if (e != paNoError) throw AudioError(describe("Error opening input stream", e));
    return std::make_unique<PortAudioStream>(api_, stream, std::move(context));
  }

 private:
  // Callers must hold api_, which guards the flag. A failed initialisation leaves the flag unset,
  // so the next call tries again.
  void ensure_initialised() {
    if (initialised_) return;
    if (PaError e = Pa_Initialize(); e != paNoError) throw AudioError(describe("Error initialising PortAudio", e));
    initialised_ = true;
  }

  // PortAudio's calls are not meant to run concurrently (the tray thread lists
  // devices while the GUI thread starts streams). Callbacks never take it.
  std::mutex api_;
  bool initialised_ = false;
};

}  // namespace

// Creating the backend does not touch PortAudio; that waits for the first query or open, so a
// failure surfaces there as an AudioError. The static is built once even if several threads arrive
// together.
std::shared_ptr<AudioBackend> system_audio_backend() {
  // Never terminated: a stream of a recorder that outlives static destruction
  // must not find PortAudio gone.
  static const auto backend = std::shared_ptr<AudioBackend>(new PortAudioBackend());
  return backend;
}

}  // namespace nalfor::audio
