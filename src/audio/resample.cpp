/*
 * Converts sample rates by reading the input at evenly spaced fractional positions and blending
 * the two neighbouring samples. The output length comes first, from resampled_length(), and
 * resample_into() then computes each output sample on its own; the other functions build on these
 * two.
 */
#include "audio/resample.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "base/audio_format.h"

namespace nalfor::audio {

std::size_t resampled_length(std::size_t n, int source_rate, int target_rate) {
  if (source_rate <= 0 || target_rate <= 0) throw std::invalid_argument("sample rates must be positive");
  if (n == 0) return 0;
  // std::nearbyint rounds half to even in the default rounding mode.
  const double exact = static_cast<double>(n) * target_rate / source_rate;
  // One sample at 48000 Hz would round to 0 at 16000 Hz, so the minimum of 1 keeps a non-empty
  // input from vanishing.
  return std::max<std::size_t>(1, static_cast<std::size_t>(std::nearbyint(exact)));
}

void resample_into(std::span<const std::int16_t> samples, int source_rate, int target_rate,
                   std::vector<std::int16_t>& out) {
  const std::size_t n = samples.size();
  const std::size_t m = resampled_length(n, source_rate, target_rate);
  out.resize(m);
  if (m == 0) return;
  const double last = static_cast<double>(n - 1);
  for (std::size_t j = 0; j < m; ++j) {
    const double p = static_cast<double>(j) * static_cast<double>(n) / static_cast<double>(m);
    double value;
    // Guards the read of samples[k + 1]. Doubling the rate of {0, 100} gives positions 0, 0.5, 1
    // and 1.5, hence 0, 50, 100, 100.
    if (p >= last) {
      value = samples[n - 1];
    } else {
      const auto k = static_cast<std::size_t>(p);
      const double f = p - static_cast<double>(k);
      // The blend lies between two 16-bit samples, so the cast below cannot overflow.
      value = samples[k] + f * (static_cast<double>(samples[k + 1]) - samples[k]);
    }
    out[j] = static_cast<std::int16_t>(value);  // truncates toward zero
  }
}

std::vector<std::int16_t> resample(std::span<const std::int16_t> samples, int source_rate, int target_rate) {
  std::vector<std::int16_t> out;
  resample_into(samples, source_rate, target_rate, out);
  return out;
}

std::vector<std::int16_t> first_channel_at_16k(const Pcm16& audio) {
  constexpr int TARGET = base::SAMPLE_RATE;
  // The most samples a WAV file's 32-bit sizes can describe.
  constexpr std::size_t MAX_SAMPLES = (0xFFFFFFFFull - 36) / 2;
  const std::size_t frames = audio.frames();
  std::vector<std::int16_t> first(frames);
  const auto channels = static_cast<std::size_t>(audio.channels > 0 ? audio.channels : 1);
  for (std::size_t f = 0; f < frames; ++f) first[f] = audio.samples[f * channels];
  if (audio.sample_rate == TARGET) return first;
  // Checked from the length alone, before the converted buffer is allocated.
  if (resampled_length(frames, audio.sample_rate, TARGET) > MAX_SAMPLES) {
    throw WavError("too long at 16000 Hz");
  }
  return resample(first, audio.sample_rate, TARGET);
}

}  // namespace nalfor::audio
