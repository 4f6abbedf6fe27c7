#include "speech/whisper/decoding/generate.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "speech/whisper/layers/decoder.h"
#include "speech/whisper/ops/kernels.h"
#include "speech/whisper/whisper.h"

namespace nalfor::whisper {

Generation generate(Decoder& decoder, const LogitRules& rules, const GenerateRequest& req,
                    std::mt19937_64& rng) {
  const int vocab = decoder.vocab();
  if (req.prompt.empty()) throw EngineError("empty decoder prompt");
  if (static_cast<int>(req.prompt.size()) > decoder.max_length()) {
    throw EngineError("the decoder prompt of " + std::to_string(req.prompt.size()) + " tokens leaves no room");
  }
  Generation g;
  std::vector<float> logits(static_cast<std::size_t>(vocab) * 2);
  std::vector<double> logprobs(vocab);

  // The prompt in one pass: logits at <|startoftranscript|> (for the no-speech
  // probability) and at the prompt's end.
  const int last = static_cast<int>(req.prompt.size()) - 1;
  const int rows[2] = {req.sot_index, last};
  decoder.step(req.prompt, std::span<const int>(rows, 2), logits.data());
  if (req.no_speech_token >= 0 && req.no_speech_token < vocab) {
    kernels::log_softmax(logits.data(), vocab, logprobs.data());
    g.no_speech_prob = std::exp(logprobs[req.no_speech_token]);
  }
  float* next = logits.data() + vocab;
  if (req.keep_first_logits) g.first_logits.assign(next, next + vocab);

  // The last token is never fed back, so it needs no position of its own.
  const int room = decoder.max_length() - static_cast<int>(req.prompt.size()) + 1;
  const int max_new = std::max(0, std::min(req.max_new_tokens, room));
  for (int step = 0; step < max_new; ++step) {
    rules.apply(next, vocab, g.tokens);
    int chosen = 0;
    if (req.temperature <= 0.0f) {
      chosen = static_cast<int>(std::max_element(next, next + vocab) - next);
      kernels::log_softmax(next, vocab, logprobs.data());
    } else {
      std::vector<float> scaled(next, next + vocab);
      for (auto& v : scaled) v /= req.temperature;
      kernels::log_softmax(scaled.data(), vocab, logprobs.data());
      std::uniform_real_distribution<double> u(0.0, 1.0);
      double r = u(rng), acc = 0.0;
      chosen = static_cast<int>(std::max_element(scaled.begin(), scaled.end()) - scaled.begin());
      for (int i = 0; i < vocab; ++i) {
        acc += std::exp(logprobs[i]);
        if (r < acc) {
          chosen = i;
          break;
        }
      }
      kernels::log_softmax(next, vocab, logprobs.data());
    }
    g.sum_logprob += logprobs[chosen];
    if (chosen == req.eot) break;
    g.tokens.push_back(chosen);
    if (step + 1 == max_new) break;
    const int one_row = 0;
    decoder.step(std::span<const int>(&chosen, 1), std::span<const int>(&one_row, 1), next);
  }
  g.avg_logprob = g.sum_logprob / (static_cast<double>(g.tokens.size()) + 1.0);
  return g;
}

}  // namespace nalfor::whisper
