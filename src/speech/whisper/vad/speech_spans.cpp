/*
 * Turns per-frame speech probabilities into sample spans, cuts the audio down to them, and maps
 * times on the shortened audio back to the input. One pass over the frames finds the spans and a
 * second pads them. The cutting and the time map need the same span list, in time order and
 * without overlap, or the mapped times won't fit the audio.
 */
#include "speech/whisper/vad/speech_spans.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "speech/whisper/features/log_mel.h"
#include "speech/whisper/vad/speech_probability.h"

namespace nalfor::whisper::vad {

namespace {

constexpr std::int64_t RATE = SAMPLE_RATE;
constexpr std::int64_t STEP = FRAME_SAMPLES;
// 98 ms is 1568 samples. Positions move in steps of 512, so a distance of 1536 is too short and
// 2048 is the first that passes.
constexpr std::int64_t PAUSE_FOR_SPLIT = RATE * 98 / 1000;  // a pause this long may end a too-long span

// Negative durations count as none.
std::int64_t ms_to_samples(double ms) {
  return std::max<std::int64_t>(0, static_cast<std::int64_t>(RATE * ms / 1000.0));
}

}  // namespace

std::vector<Span> spans_from_probabilities(std::span<const float> probabilities, std::int64_t total_samples,
                                           const VadOptions& options) {
  const float on = options.threshold;
  // A frame between the two thresholds neither starts speech nor begins a silence, so a wavering
  // probability doesn't chop speech up. A threshold of 0.5 releases at 0.35.
  const float off = options.neg_threshold ? *options.neg_threshold : std::max(on - 0.15f, 0.01f);
  const std::int64_t min_speech = ms_to_samples(options.min_speech_duration_ms);
  const std::int64_t pad = ms_to_samples(options.speech_pad_ms);
  const std::int64_t min_silence = ms_to_samples(options.min_silence_duration_ms);
  // Infinite (or absurdly long) means never split.
  const double max_s = static_cast<double>(options.max_speech_duration_s);
  // One frame and both pads come off so that padding doesn't carry a span past the limit: 30 s
  // with 400 ms pads gives 480000 - 512 - 12800 = 466688. Infinity must not reach the integer
  // cast, which is undefined for it.
  const std::int64_t max_speech = std::isfinite(max_s) && max_s < 1e9
                                      ? static_cast<std::int64_t>(RATE * max_s) - STEP - 2 * pad
                                      : std::numeric_limits<std::int64_t>::max();

  std::vector<Span> spans;
  bool triggered = false;
  Span current;
  std::int64_t temp_end = 0;    // where the present silence began (0: none)
  std::int64_t prev_end = 0;    // the last pause long enough to split at
  std::int64_t next_start = 0;  // where speech resumed after that pause
  for (std::size_t i = 0; i < probabilities.size(); ++i) {
    const float p = probabilities[i];
    const std::int64_t pos = STEP * static_cast<std::int64_t>(i);
    if (p >= on && temp_end) {
      temp_end = 0;
      // Only the first return to speech after a recorded pause counts; later, shorter dips leave
      // next_start alone.
      if (next_start < prev_end) next_start = pos;
    }
    if (p >= on && !triggered) {
      triggered = true;
      current.start = pos;
      continue;
    }
    if (triggered && pos - current.start > max_speech) {
      if (prev_end) {
        // Split at the last pause; speech goes on from where it resumed.
        current.end = prev_end;
        spans.push_back(current);
        // Speech hasn't resumed since the pause, so no new span is open yet.
        if (next_start < prev_end) {
          triggered = false;
        } else {
          current.start = next_start;
        }
        prev_end = next_start = temp_end = 0;
      } else {
        // With no pause to split at, the cut falls here. The next span starts one frame later at
        // the earliest; 400 ms pads then share that 512-sample gap, 256 to each side.
        current.end = pos;
        spans.push_back(current);
        prev_end = next_start = temp_end = 0;
        triggered = false;
        continue;
      }
    }
    if (p < off && triggered) {
      if (!temp_end) temp_end = pos;
      if (pos - temp_end > PAUSE_FOR_SPLIT) prev_end = temp_end;
      if (pos - temp_end < min_silence) continue;
      current.end = temp_end;
      if (current.end - current.start > min_speech) spans.push_back(current);
      prev_end = next_start = temp_end = 0;
      triggered = false;
    }
  }
  // Speech still open runs to the last sample, even when a short silence had begun.
  if (triggered && total_samples - current.start > min_speech) {
    current.end = total_samples;
    spans.push_back(current);
  }

  // Padding: the outer ends get the full pad; between neighbours closer than
  // two pads the gap is shared.
  for (std::size_t i = 0; i < spans.size(); ++i) {
    if (i == 0) spans[i].start = std::max<std::int64_t>(0, spans[i].start - pad);
    if (i + 1 < spans.size()) {
      // Both edges are still unpadded here. With pads of 6400, a gap of 5120 gives each side 2560
      // and the spans meet.
      const std::int64_t gap = spans[i + 1].start - spans[i].end;
      if (gap < 2 * pad) {
        spans[i].end += gap / 2;
        spans[i + 1].start = std::max<std::int64_t>(0, spans[i + 1].start - gap / 2);
      } else {
        spans[i].end = std::min(total_samples, spans[i].end + pad);
        spans[i + 1].start = std::max<std::int64_t>(0, spans[i + 1].start - pad);
      }
    } else {
      spans[i].end = std::min(total_samples, spans[i].end + pad);
    }
  }
  return spans;
}

std::vector<Span> find_speech(std::span<const float> samples, const VadOptions& options) {
  const std::vector<float> p = speech_probabilities(samples);
  return spans_from_probabilities(p, static_cast<std::int64_t>(samples.size()), options);
}

std::vector<float> collect_speech(std::span<const float> samples, const std::vector<Span>& spans) {
  std::vector<float> out;
  std::size_t total = 0;
  for (const Span& s : spans) total += static_cast<std::size_t>(s.end - s.start);
  out.reserve(total);
  for (const Span& s : spans) out.insert(out.end(), samples.begin() + s.start, samples.begin() + s.end);
  return out;
}

// Spans [16000, 48000) and [80000, 112000) give ends 32000 and 64000, with 1 s and 3 s removed.
TimeMap::TimeMap(const std::vector<Span>& spans) {
  std::int64_t previous_end = 0, removed = 0;
  for (const Span& s : spans) {
    removed += s.start - previous_end;
    previous_end = s.end;
    span_end_.push_back(s.end - removed);
    silence_before_.push_back(static_cast<double>(removed) / RATE);
  }
}

double TimeMap::original_time(double seconds, bool is_end) const {
  if (span_end_.empty()) return seconds;
  const auto sample = static_cast<std::int64_t>(seconds * RATE);
  std::size_t index;
  auto exact = std::find(span_end_.begin(), span_end_.end(), sample);
  // With those spans, 2.0 s is sample 32000: as an end it stays with the first span and gives 3.0
  // s, as a start it belongs to the second and gives 5.0 s. Times past the last end use the last
  // span.
  if (is_end && exact != span_end_.end()) {
    index = static_cast<std::size_t>(exact - span_end_.begin());
  } else {
    index = static_cast<std::size_t>(std::upper_bound(span_end_.begin(), span_end_.end(), sample) - span_end_.begin());
    index = std::min(index, span_end_.size() - 1);
  }
  return std::round((silence_before_[index] + seconds) * 100.0) / 100.0;
}

}  // namespace nalfor::whisper::vad
