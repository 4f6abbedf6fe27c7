#pragma once
// The text decoder: token and learned position embeddings, pre-norm blocks of
// causal self-attention (with a cache of keys and values), cross-attention to
// the encoder output, and the tied output projection.
#include <cstdint>
#include <span>
#include <vector>

#include "speech/whisper/layers/attention.h"
#include "speech/whisper/model_files/weights.h"

namespace nalfor::whisper {

class ThreadPool;

class Decoder {
 public:
  Decoder(const WhisperWeights& weights, ThreadPool& pool);

  // Computes the cross-attention keys and values of one window's encoder
  // output [1500, d] and empties the self-attention cache. With nullptr it
  // only empties the cache, keeping the window.
  void start_window(const float* encoder_output);

  // Runs `tokens` at positions [length(), length() + n) and appends them to
  // the cache. Fills logits [rows.size(), vocab] for the given row indices of
  // this call (e.g. {n - 1} for the next-token distribution).
  void step(std::span<const int> tokens, std::span<const int> rows, float* logits);

  int length() const { return length_; }
  int max_length() const { return w_.dims.text_positions; }
  int vocab() const { return w_.dims.vocab; }

 private:
  const WhisperWeights& w_;
  ThreadPool& pool_;
  int length_ = 0;
  std::vector<float> cross_kv_;  // per layer [1500, 2d]
  std::vector<float> self_k_;    // per layer [text_positions, d]
  std::vector<float> self_v_;
  std::vector<float> x_, h_, ctx_, big_, picked_;
  AttentionScratch scratch_;
};

}  // namespace nalfor::whisper
