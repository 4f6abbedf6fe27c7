#pragma once
// From frame probabilities to speech spans, with the option semantics of
// faster-whisper's VAD (threshold with a lower release threshold, minimum
// speech and silence durations, a maximum speech duration split at the last
// pause, padding shared between close neighbours), and the map that takes
// times on the concatenated speech back to the input's time line.
#include <cstdint>
#include <span>
#include <vector>

#include "speech/whisper/whisper.h"

namespace nalfor::whisper::vad {

struct Span {
  std::int64_t start = 0;  // samples, [start, end)
  std::int64_t end = 0;
  bool operator==(const Span&) const = default;
};

// Spans from one probability per FRAME_SAMPLES of `total_samples` of audio.
std::vector<Span> spans_from_probabilities(std::span<const float> probabilities, std::int64_t total_samples,
                                           const VadOptions& options);

// The detector and the span logic together.
std::vector<Span> find_speech(std::span<const float> samples, const VadOptions& options);

// The spans' samples, one after another.
std::vector<float> collect_speech(std::span<const float> samples, const std::vector<Span>& spans);

// Maps a time on the concatenated speech back to the input: a time gains the
// silence removed before its span; an end time that falls exactly on the end
// of a span stays with that span.
class TimeMap {
 public:
  explicit TimeMap(const std::vector<Span>& spans);
  double original_time(double seconds, bool is_end) const;  // rounded to 10 ms

 private:
  std::vector<std::int64_t> span_end_;  // in concatenated samples
  std::vector<double> silence_before_;  // seconds removed before each span
};

}  // namespace nalfor::whisper::vad
