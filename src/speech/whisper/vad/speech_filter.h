#pragma once
// Transcription of the speech alone: the spans are found first, their audio is
// concatenated and decoded, and every segment's times are mapped back to the
// input's time line. With no speech nothing is decoded at all, so silence and
// noise cannot turn into text.
#include <functional>
#include <span>
#include <string>

#include "speech/whisper/whisper.h"

namespace nalfor::whisper::vad {

using SegmentCallback = std::function<void(const Segment&)>;
// Decodes audio as it is (the options it is given have vad_filter off).
using Decode = std::function<Transcription(std::span<const float>, const DecodeOptions&, const SegmentCallback&)>;

// `no_speech_language` is reported when nothing is decoded and no language was given.
Transcription transcribe_speech(std::span<const float> samples, const DecodeOptions& options,
                                const SegmentCallback& on_segment, const Decode& decode,
                                const std::string& no_speech_language);

}  // namespace nalfor::whisper::vad
