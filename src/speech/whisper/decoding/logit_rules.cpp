#include "speech/whisper/decoding/logit_rules.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "speech/whisper/ops/kernels.h"

namespace nalfor::whisper {

namespace {
constexpr float NEG_INF = -std::numeric_limits<float>::infinity();

void mask(float* logits, int vocab, int begin, int end) {
  begin = std::max(0, begin);
  end = std::min(vocab, end);
  for (int i = begin; i < end; ++i) logits[i] = NEG_INF;
}
}  // namespace

void LogitRules::apply(float* logits, int vocab, std::span<const int> generated) const {
  for (int id : suppress) {
    if (id >= 0 && id < vocab) logits[id] = NEG_INF;
  }
  if (generated.empty()) {
    for (int id : suppress_begin) {
      if (id >= 0 && id < vocab) logits[id] = NEG_INF;
    }
  }
  if (!timestamps) return;
  if (no_timestamps >= 0 && no_timestamps < vocab) logits[no_timestamps] = NEG_INF;

  const std::size_t n = generated.size();
  if (n == 0) {
    // The first token is a timestamp, and not later than the initial limit.
    mask(logits, vocab, 0, timestamp_begin);
    if (max_initial_timestamp_index >= 0) mask(logits, vocab, timestamp_begin + max_initial_timestamp_index + 1, vocab);
    return;
  }
  const bool last_ts = generated[n - 1] >= timestamp_begin;
  const bool penultimate_ts = n < 2 || generated[n - 2] >= timestamp_begin;
  if (last_ts) {
    if (penultimate_ts) {
      mask(logits, vocab, timestamp_begin, vocab);  // a pair closes: text or eot next
    } else {
      mask(logits, vocab, 0, eot);  // a lone timestamp: another timestamp or eot next
    }
  }
  // Timestamps never go backwards.
  int last_timestamp = -1;
  for (std::size_t i = n; i-- > 0;) {
    if (generated[i] >= timestamp_begin) {
      last_timestamp = generated[i];
      break;
    }
  }
  if (last_timestamp >= 0) {
    const int limit = (last_ts && !penultimate_ts) ? last_timestamp : last_timestamp + 1;
    mask(logits, vocab, timestamp_begin, limit);
  }
  if (last_ts && penultimate_ts) return;

  // When the timestamps together are more likely than any single text token,
  // a timestamp must come.
  const float mx = kernels::max_value(logits, vocab);
  if (!std::isfinite(mx)) return;
  const double lse = mx + std::log(kernels::sum_exp(logits, vocab, mx));
  const float* timestamps = logits + timestamp_begin;
  const int timestamp_count = vocab - timestamp_begin;
  const float ts_max = kernels::max_value(timestamps, timestamp_count);
  if (!std::isfinite(ts_max)) return;
  const double ts_logprob = ts_max + std::log(kernels::sum_exp(timestamps, timestamp_count, ts_max)) - lse;
  const double text_max = kernels::max_value(logits, std::min(timestamp_begin, vocab));
  if (ts_logprob > text_max - lse) mask(logits, vocab, 0, timestamp_begin);
}

}  // namespace nalfor::whisper
