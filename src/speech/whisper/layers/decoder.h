#pragma once
// The text decoder: token and learned position embeddings, pre-norm blocks of
// causal self-attention (with a cache of keys and values), cross-attention to
// the encoder output, and the tied output projection.
//
// It runs a batch of sequences that share one window and one prompt: the
// prompt goes through step() as a single sequence, expand() copies its cache to
// every sequence of the batch, and step_batch() then runs one token of each
// sequence as one product. reorder() moves caches between sequences when a
// beam search keeps some hypotheses and drops others.
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "speech/whisper/layers/attention.h"
#include "speech/whisper/model_files/weights.h"
#include "speech/whisper/ops/bulk_memory.h"

namespace nalfor::whisper {

class ThreadPool;

class Decoder {
 public:
  Decoder(const WhisperWeights& weights, ThreadPool& pool);

  // Computes the cross-attention keys and values of one window's encoder
  // output [1500, d] and empties the self-attention cache (batch of one). With
  // nullptr it only empties the cache, keeping the window.
  void start_window(const float* encoder_output);

  // Batch of one: runs `tokens` at positions [length(), length() + n) and
  // appends them to the cache. Fills logits [rows.size(), vocab] for the given
  // row indices of this call (e.g. {n - 1} for the next-token distribution).
  void step(std::span<const int> tokens, std::span<const int> rows, float* logits);

  // Makes the batch `sequences` copies of the single sequence run so far.
  void expand(int sequences);

  // Sequence i of the new batch continues from sequence origins[i] of the
  // current one; the batch takes origins.size() sequences.
  void reorder(std::span<const int> origins);

  // One token per sequence of the batch at position length(); logits [batch, vocab].
  void step_batch(std::span<const int> tokens, float* logits);

  int length() const { return length_; }
  int batch() const { return batch_; }
  int max_length() const { return w_.dims.text_positions; }
  int vocab() const { return w_.dims.vocab; }

 private:
  bool half_cross_kv() const { return w_.compute == ComputeType::int8; }
  // One layer's keys (packed) and values in 16-bit floats.
  std::int64_t half_layer_size() const;
  void reserve_sequences(int sequences);
  // Runs n rows already in x_ through every layer: n tokens of one sequence,
  // or (batched) one token of each of n sequences.
  void run_layers(std::int64_t n, bool batched);
  void project(std::int64_t rows, float* logits);

  const WhisperWeights& w_;
  ThreadPool& pool_;
  int length_ = 0;
  int batch_ = 1;
  int capacity_ = 0;  // sequences the caches hold
  // Cross-attention keys and values, per layer [1500, 2d]: in float32 for
  // float32 models; in 16-bit floats for int8 ones, where every step reads
  // them and they would be almost half of what it reads (cross_kv_ then holds
  // one layer's float32 product on its way there, and each layer's keys are
  // packed by blocks for the steps' scores, its values follow as rows).
  BulkVector<float> cross_kv_;
  BulkVector<std::uint16_t> cross_kv_half_;
  // Self-attention caches, one block [layers, text_positions, d] per sequence.
  // Left uninitialised: only the positions written are ever read, and pages
  // never written never cost memory.
  std::vector<std::unique_ptr<float[]>> self_k_, self_v_;
  std::vector<float*> k_slots_, v_slots_;  // the sequences' blocks in batch order
  // reorder()'s working lists, kept so that a beam's steps allocate nothing.
  std::vector<float*> next_k_, next_v_;
  std::vector<char> taken_;
  std::vector<std::size_t> free_blocks_;
  BulkVector<float> x_, h_, ctx_, big_, picked_;
  AttentionScratch scratch_;
};

}  // namespace nalfor::whisper
