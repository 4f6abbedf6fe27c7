/*
 * Judges a decoded window by how far its text compresses and by its average log-probability, and
 * picks one attempt when all of them were rejected. The functions keep no state between calls.
 */
#include "speech/whisper/decoding/fallback.h"

#include <zlib.h>

namespace nalfor::whisper {

double compression_ratio(const std::string& text) {
  if (text.empty()) return 0.0;
  // compressBound is zlib's worst case, so the buffer is big enough; compress2 then overwrites
  // size with the real length.
  uLongf size = compressBound(static_cast<uLong>(text.size()));
  std::vector<Bytef> out(size);
  if (compress2(out.data(), &size, reinterpret_cast<const Bytef*>(text.data()), static_cast<uLong>(text.size()),
                Z_DEFAULT_COMPRESSION) != Z_OK) {
    throw EngineError("zlib could not compress a window's text");
  }
  return static_cast<double>(text.size()) / static_cast<double>(size);
}

bool needs_fallback(const Attempt& a, const DecodeOptions& o) {
  const double avg = a.generation.avg_logprob;
  bool fallback = a.compression_ratio > o.compression_ratio_threshold || avg < o.log_prob_threshold;
  // Likely silence overrides both tests, so even repetitive text is kept here.
  if (a.generation.no_speech_prob > o.no_speech_threshold && avg < o.log_prob_threshold) fallback = false;
  return fallback;
}

std::size_t best_failed_attempt(const std::vector<Attempt>& attempts, const DecodeOptions& o) {
  std::size_t best = attempts.size();
  // The second pass runs only if the first skipped everything; an empty list returns 0, not a
  // usable index.
  for (int pass = 0; pass < 2 && best == attempts.size(); ++pass) {
    for (std::size_t i = 0; i < attempts.size(); ++i) {
      if (pass == 0 && attempts[i].compression_ratio > o.compression_ratio_threshold) continue;
      if (best == attempts.size() || attempts[i].generation.avg_logprob > attempts[best].generation.avg_logprob) {
        best = i;
      }
    }
  }
  return best;
}

}  // namespace nalfor::whisper
