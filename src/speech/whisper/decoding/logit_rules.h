#pragma once
// The rules applied to the decoder's logits before each token is chosen:
// suppressed tokens, suppressed blanks at the start, and the timestamp rules.
#include <span>
#include <vector>

namespace nalfor::whisper {

struct LogitRules {
  std::vector<int> suppress;        // at every step
  std::vector<int> suppress_begin;  // at the first generated step
  bool timestamps = true;           // false when the prompt ends in <|notimestamps|>
  int eot = 0;
  int no_timestamps = 0;
  int timestamp_begin = 0;
  int max_initial_timestamp_index = 50;  // 1.0 s / 0.02 s; negative: no limit

  // Masks logits[vocab] in place (to -inf) given the tokens generated so far.
  void apply(float* logits, int vocab, std::span<const int> generated) const;
};

}  // namespace nalfor::whisper
