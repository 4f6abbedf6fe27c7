/*
 * Puts a speech search in front of a decoder it is handed, and moves segment times back twice over
 * one map: as segments are reported and in the final result.
 */
#include "speech/whisper/vad/speech_filter.h"

#include <chrono>
#include <vector>

#include "speech/whisper/features/log_mel.h"
#include "speech/whisper/vad/speech_spans.h"

namespace nalfor::whisper::vad {

Transcription transcribe_speech(std::span<const float> samples, const DecodeOptions& options,
                                const SegmentCallback& on_segment, const Decode& decode,
                                const std::string& no_speech_language) {
  const auto t0 = std::chrono::steady_clock::now();
  const std::vector<Span> spans = find_speech(samples, options.vad_parameters);
  const std::vector<float> speech = collect_speech(samples, spans);
  const double vad_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double duration = static_cast<double>(samples.size()) / SAMPLE_RATE;

  if (speech.empty()) {
    Transcription t;
    t.info.language = options.language.value_or(no_speech_language);
    // A language the caller asked for counts as certain; the fallback was never detected, hence 0.
    t.info.language_probability = options.language ? 1.0 : 0.0;
    t.info.duration = duration;
    t.info.timing.vad_seconds = vad_seconds;
    return t;
  }

  const TimeMap map(spans);
  auto restore = [&map](Segment& s) {
    s.start = map.original_time(s.start, false);
    s.end = map.original_time(s.end, true);
  };
  // Stays empty when the caller passed no callback, so the decoder gets an empty one too.
  SegmentCallback forward;
  if (on_segment) {
    forward = [&](const Segment& s) {
      // Mapped on a copy: the decoder's own segment keeps its times in the joined audio.
      Segment mapped = s;
      restore(mapped);
      on_segment(mapped);
    };
  }
  DecodeOptions inner = options;
  inner.vad_filter = false;
  Transcription t = decode(speech, inner, forward);
  for (Segment& s : t.segments) restore(s);
  // Saved before the next line overwrites it: 60 s of input with 20 s decoded gives 20 here, then
  // 60.
  t.info.duration_after_vad = t.info.duration;
  t.info.duration = duration;
  t.info.timing.vad_seconds = vad_seconds;
  return t;
}

}  // namespace nalfor::whisper::vad
