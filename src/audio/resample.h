#pragma once
// Sample-rate conversion by linear interpolation, with no filter and no state
// carried between calls: the recorder converts each block on its own, and the
// command-line transcriber converts whole files the same way.
#include <cstdint>
#include <span>
#include <vector>

#include "audio/wav.h"

namespace nalfor::audio {

// The number of samples that resample() gives for n input samples.
std::size_t resampled_length(std::size_t n, int source_rate, int target_rate);

// Converts `samples` from `source_rate` to `target_rate` (both > 0). The output
// has round(n * target / source) samples (half to even, at least one for a
// non-empty input); output j sits at input position j * n / m, the last input
// sample is held past the end, and values are truncated toward zero. An empty
// input gives an empty output.
std::vector<std::int16_t> resample(std::span<const std::int16_t> samples, int source_rate, int target_rate);

// The same into a caller-owned buffer (resized), so that the audio thread can
// reuse its allocation.
void resample_into(std::span<const std::int16_t> samples, int source_rate, int target_rate,
                   std::vector<std::int16_t>& out);

// The first channel of a WAV file's audio, converted as a whole to 16 kHz: what
// the recorder's test input feeds, and what the command-line transcriber reads.
// Throws WavError when the result could not be a WAV file (over 2^31 samples).
std::vector<std::int16_t> first_channel_at_16k(const Pcm16& audio);

}  // namespace nalfor::audio
