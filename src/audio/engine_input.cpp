/*
 * Turns PCM audio into the engine's float samples: channels are averaged first, so the rate
 * conversion runs once, on mono, and scaling comes last.
 */
#include "audio/engine_input.h"

#include "audio/resample.h"
#include "base/audio_format.h"

namespace nalfor::audio {

std::vector<std::int16_t> mix_down(const Pcm16& audio) {
  const std::size_t channels = audio.channels > 0 ? static_cast<std::size_t>(audio.channels) : 1;
  if (channels == 1) return audio.samples;
  const std::size_t frames = audio.samples.size() / channels;
  std::vector<std::int16_t> mono(frames);
  for (std::size_t f = 0; f < frames; ++f) {
    std::int64_t sum = 0;
    for (std::size_t c = 0; c < channels; ++c) sum += audio.samples[f * channels + c];
    // The divisor is cast to signed because an unsigned one would wreck negative sums. Samples -3
    // and -4 give -7 / 2 = -3.
    mono[f] = static_cast<std::int16_t>(sum / static_cast<std::int64_t>(channels));
  }
  return mono;
}

std::vector<float> to_engine_input(const Pcm16& audio) {
  constexpr int RATE = base::SAMPLE_RATE;
  std::vector<std::int16_t> mono = mix_down(audio);
  if (audio.sample_rate != RATE) mono = resample(mono, audio.sample_rate, RATE);
  std::vector<float> out(mono.size());
  // Maps -32768 to -1.0 and 32767 to just under 1.0.
  for (std::size_t i = 0; i < mono.size(); ++i) out[i] = static_cast<float>(mono[i]) / 32768.0f;
  return out;
}

std::vector<float> read_audio(const std::filesystem::path& path) { return to_engine_input(read_pcm16(path)); }

}  // namespace nalfor::audio
