#pragma once
// One window's token generation after a prompt: greedy at temperature 0,
// sampling from the tempered distribution above it.
#include <cstdint>
#include <random>
#include <vector>

#include "speech/whisper/decoding/logit_rules.h"

namespace nalfor::whisper {

class Decoder;

struct Generation {
  std::vector<int> tokens;     // without the final eot
  double sum_logprob = 0.0;    // of every chosen token, eot included
  double avg_logprob = 0.0;    // sum_logprob / (tokens + 1)
  double no_speech_prob = 0.0;
  std::vector<float> first_logits;  // raw logits of the first step, when asked for
};

struct GenerateRequest {
  std::vector<int> prompt;
  int sot_index = 0;  // where <|startoftranscript|> is in the prompt
  int no_speech_token = -1;
  int eot = 0;
  int max_new_tokens = 224;  // steps, the eot step included
  float temperature = 0.0f;
  bool keep_first_logits = false;
};

// The decoder must have been given the window (start_window).
Generation generate(Decoder& decoder, const LogitRules& rules, const GenerateRequest& request,
                    std::mt19937_64& rng);

}  // namespace nalfor::whisper
