#pragma once
// One window's token generation after a prompt, as CTranslate2 searches:
// greedy (beam size 1, temperature 0), beam search (temperature 0), or best-of-n
// sampling from the tempered distribution (temperature above 0).
#include <cstdint>
#include <random>
#include <vector>

#include "speech/whisper/decoding/logit_rules.h"

namespace nalfor::whisper {

class Decoder;

struct Generation {
  std::vector<int> tokens;   // without the final eot
  double sum_logprob = 0.0;  // of every chosen token, eot included
  double avg_logprob = 0.0;  // sum_logprob / (tokens + 1)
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
  int beam_size = 1;            // at temperature 0
  float patience = 1.0f;        // beam search ends once round(beam_size * patience) hypotheses are done
  float length_penalty = 1.0f;  // hypotheses rank by sum_logprob / length^length_penalty
  int best_of = 1;              // samples drawn above temperature 0
  bool keep_first_logits = false;
};

// The decoder must have been given the window (start_window). Samples draw
// from rng, in a way that gives the same result on every platform.
Generation generate(Decoder& decoder, const LogitRules& rules, const GenerateRequest& request, std::mt19937_64& rng);

// A hypothesis's rank: sum_logprob / length^length_penalty (length without eot).
double hypothesis_score(double sum_logprob, std::size_t length, float length_penalty);

}  // namespace nalfor::whisper
