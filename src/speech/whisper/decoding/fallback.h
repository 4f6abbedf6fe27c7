#pragma once
// Temperature fallback: when a window's decoding looks like a failure (text that
// repeats itself, or tokens the model was unsure of) it is decoded again at the
// next temperature.
#include <string>
#include <vector>

#include "speech/whisper/decoding/generate.h"
#include "speech/whisper/whisper.h"

namespace nalfor::whisper {

// Bytes of text over bytes of its zlib stream at the default level: high for
// text that repeats itself. 0 for empty text.
double compression_ratio(const std::string& text);

struct Attempt {
  Generation generation;
  float temperature = 0.0f;
  double compression_ratio = 0.0;
};

// Whether the attempt should be decoded again at a higher temperature. An
// unsure result that is probably silence is kept: the no-speech check drops it.
bool needs_fallback(const Attempt& attempt, const DecodeOptions& options);

// When every temperature needed fallback: the attempt with the best average
// log-probability among those under the compression threshold (or among all).
std::size_t best_failed_attempt(const std::vector<Attempt>& attempts, const DecodeOptions& options);

}  // namespace nalfor::whisper
