/*
 * Turns token ids into vocabulary logits, one step at a time, while caching each sequence's
 * self-attention keys and values so that earlier tokens are not run again. A window starts by
 * projecting the encoder output into cross-attention keys and values that the whole batch shares.
 * step() then runs a prompt as one sequence, expand() and reorder() set which cache block each
 * sequence uses, and step_batch() adds one token to each of them. Both step functions put
 * embeddings in x_, pass them through run_layers() and hand the wanted rows to project(). length_
 * is common to the batch, so its sequences are always equally long.
 */
#include "speech/whisper/layers/decoder.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "speech/whisper/layers/encoder.h"
#include "speech/whisper/layers/linear.h"
#include "speech/whisper/ops/gemm.h"
#include "speech/whisper/ops/half_products.h"
#include "speech/whisper/ops/kernels.h"
#include "speech/whisper/ops/thread_pool.h"
#include "speech/whisper/whisper.h"

namespace nalfor::whisper {

namespace {
constexpr std::int64_t QUERY_BLOCK = 64;
}

// The working buffers hold P rows, and a row is either a token of a prompt or a sequence of a
// batch. That is why step() stops at P positions and reorder() refuses more than P sequences.
Decoder::Decoder(const WhisperWeights& weights, ThreadPool& pool) : w_(weights), pool_(pool) {
  const auto& d = w_.dims;
  const std::int64_t D = d.d_model, P = d.text_positions, L = d.decoder_layers;
  // Every buffer touched now, so that the first window does not fault them in.
  if (half_cross_kv()) {
    assign_zeroes(pool, cross_kv_, ENCODER_POSITIONS * 2 * D);
    assign_zeroes(pool, cross_kv_half_, L * half_layer_size());
  } else {
    assign_zeroes(pool, cross_kv_, L * ENCODER_POSITIONS * 2 * D);
  }
  assign_zeroes(pool, x_, P * D);
  assign_zeroes(pool, h_, P * D);
  assign_zeroes(pool, ctx_, P * D);
  // Takes three products in turn within a layer: query, key and value rows of 3 * D,
  // cross-attention queries of D, and feed-forward rows of d.ffn. The widest one sets the size.
  assign_zeroes(pool, big_, P * std::max<std::int64_t>(3 * D, d.ffn));
  assign_zeroes(pool, picked_, P * D);
  scratch_.reserve(pool.size(), QUERY_BLOCK, std::max<std::int64_t>(ENCODER_POSITIONS, P));
  reserve_sequences(1);
  k_slots_ = {self_k_[0].get()};
  v_slots_ = {self_v_[0].get()};
}

// Grows only, and blocks stay on the heap where they were allocated, so pointers in k_slots_ and
// v_slots_ remain valid when the vectors grow. With 4 layers, 448 positions and a width of 384, a
// block is 688128 floats, taken once for keys and once for values.
void Decoder::reserve_sequences(int sequences) {
  const auto& d = w_.dims;
  const std::size_t block = static_cast<std::size_t>(d.decoder_layers) * d.text_positions * d.d_model;
  while (capacity_ < sequences) {
    self_k_.emplace_back(new float[block]);
    self_v_.emplace_back(new float[block]);
    ++capacity_;
  }
}

// Serves as the stride between layers in cross_kv_half_. Within a layer the values start right
// after the packed keys.
std::int64_t Decoder::half_layer_size() const {
  const auto& d = w_.dims;
  const int head_dim = static_cast<int>(d.d_model / d.decoder_heads);
  return half::packed_keys_size(ENCODER_POSITIONS, d.decoder_heads, head_dim) +
         half::packed_values_size(ENCODER_POSITIONS, d.decoder_heads, head_dim);
}

void Decoder::start_window(const float* encoder_output) {
  length_ = 0;
  batch_ = 1;
  // After a beam search the single sequence may sit in another block, so the batch goes back to
  // block 0. Old cache contents need no clearing, since length_ bounds what is read.
  k_slots_.assign(1, self_k_[0].get());
  v_slots_.assign(1, self_v_[0].get());
  if (!encoder_output) return;
  const auto& d = w_.dims;
  const std::int64_t D = d.d_model, per_layer = ENCODER_POSITIONS * 2 * D;
  const int heads = d.decoder_heads, head_dim = static_cast<int>(D / heads);
  for (std::size_t l = 0; l < w_.decoder.size(); ++l) {
    const auto& kv = w_.decoder[l].cross_kv;
    if (!half_cross_kv()) {
      // Each output row holds D key floats followed by D value floats, hence the stride of 2 * D
      // wherever they are read.
      apply_linear(pool_, kv, encoder_output, ENCODER_POSITIONS, &cross_kv_[l * per_layer]);
      continue;
    }
    // Keys and values packed head by head for the steps.
    apply_linear(pool_, kv, encoder_output, ENCODER_POSITIONS, cross_kv_.data());
    std::uint16_t* keys = &cross_kv_half_[l * half_layer_size()];
    std::uint16_t* values = keys + half::packed_keys_size(ENCODER_POSITIONS, heads, head_dim);
    // One task per head, each given the range [h, h + 1), from the float product that the next
    // layer will overwrite.
    pool_.run(heads, [&](int h) {
      half::pack_keys(cross_kv_.data(), 2 * D, ENCODER_POSITIONS, head_dim, h, h + 1, keys);
      half::pack_values(cross_kv_.data() + D, 2 * D, ENCODER_POSITIONS, head_dim, h, h + 1, values);
    });
  }
}

void Decoder::expand(int sequences) {
  if (sequences < 1) throw EngineError("a decoder batch needs at least one sequence");
  if (batch_ != 1) throw EngineError("only a single sequence can be expanded");
  std::vector<int> origins(static_cast<std::size_t>(sequences), 0);
  // With every origin 0, the first sequence keeps the existing block and the others receive copies
  // of it.
  reorder(origins);
}

// Moves pointers where it can and copies only for repeated origins. With three sequences in blocks
// 0, 1, 2 and origins {1, 1, 0}, new sequence 0 takes block 1 and new sequence 2 takes block 0.
// Block 2 has no successor, so new sequence 1 gets its copy of block 1 there.
void Decoder::reorder(std::span<const int> origins) {
  const int n = static_cast<int>(origins.size());
  if (n < 1) throw EngineError("a decoder batch needs at least one sequence");
  if (n > w_.dims.text_positions) throw EngineError("a decoder batch of " + std::to_string(n) + " is too large");
  for (int o : origins) {
    if (o < 0 || o >= batch_) throw EngineError("decoder sequence " + std::to_string(o) + " does not exist");
  }
  reserve_sequences(n);
  // The first new sequence from each origin takes its block as it is; the
  // others get a copy in a block that no new sequence takes.
  const std::vector<float*>&old_k = k_slots_, &old_v = v_slots_;
  std::vector<char>& taken = taken_;
  std::vector<float*>&new_k = next_k_, &new_v = next_v_;
  taken.assign(static_cast<std::size_t>(batch_), 0);
  new_k.assign(static_cast<std::size_t>(n), nullptr);
  new_v.assign(static_cast<std::size_t>(n), nullptr);
  for (int i = 0; i < n; ++i) {
    const int o = origins[i];
    if (!taken[o]) {
      taken[o] = 1;
      new_k[i] = old_k[o];
      new_v[i] = old_v[o];
    }
  }
  std::vector<std::size_t>& free_blocks = free_blocks_;
  free_blocks.clear();
  for (std::size_t b = 0; b < self_k_.size(); ++b) {
    bool used = false;
    // Comparing key blocks is enough, because a key block and the value block of the same index
    // are always handed out together.
    for (int o = 0; o < batch_; ++o) used = used || (taken[o] && old_k[o] == self_k_[b].get());
    if (!used) free_blocks.push_back(b);
  }
  const auto& d = w_.dims;
  const std::size_t layer_stride = static_cast<std::size_t>(d.text_positions) * d.d_model;
  const std::size_t filled = static_cast<std::size_t>(length_) * d.d_model;
  std::size_t next_free = 0;
  for (int i = 0; i < n; ++i) {
    if (new_k[i]) continue;
    // Cannot run out: there are at least n blocks, and each origin in use holds one block and
    // saves one copy.
    const std::size_t b = free_blocks.at(next_free++);
    new_k[i] = self_k_[b].get();
    new_v[i] = self_v_[b].get();
    const int o = origins[i];
    for (int l = 0; l < d.decoder_layers; ++l) {
      // Copies just the length_ filled positions of each layer, as the rest may be uninitialised.
      // The source is a taken block, so no copy in this loop overwrites it.
      std::memcpy(new_k[i] + l * layer_stride, old_k[o] + l * layer_stride, filled * sizeof(float));
      std::memcpy(new_v[i] + l * layer_stride, old_v[o] + l * layer_stride, filled * sizeof(float));
    }
  }
  k_slots_.swap(new_k);  // swapped, not moved: both lists keep their room
  v_slots_.swap(new_v);
  batch_ = n;
}

void Decoder::step(std::span<const int> tokens, std::span<const int> rows, float* logits) {
  const auto& d = w_.dims;
  const std::int64_t D = d.d_model, P = d.text_positions, V = d.vocab;
  const std::int64_t n = static_cast<std::int64_t>(tokens.size());
  if (n == 0) return;
  if (batch_ != 1) throw EngineError("step() runs a batch of one; use step_batch()");
  // With 448 positions and 440 filled, 8 more tokens fit and 9 throw.
  if (length_ + n > P) {
    throw EngineError("the decoder's context of " + std::to_string(P) + " positions is full");
  }
  for (std::int64_t i = 0; i < n; ++i) {
    const int tok = tokens[i];
    if (tok < 0 || tok >= V) throw EngineError("token id " + std::to_string(tok) + " is outside the vocabulary");
    const float* p = &w_.decoder_positions[static_cast<std::size_t>(length_ + i) * D];
    float* x = &x_[i * D];
    w_.embedding_row(tok, x);
    for (std::int64_t c = 0; c < D; ++c) x[c] += p[c];
  }
  // Must run before length_ advances, since the layers use it as the position of the first new
  // row. A bad token throws earlier, leaving the cache as it was.
  run_layers(n, false);
  length_ += static_cast<int>(n);

  // Final norm and projection only for the rows the caller needs.
  const std::int64_t r = static_cast<std::int64_t>(rows.size());
  if (r == 0) return;
  for (std::int64_t i = 0; i < r; ++i) {
    if (rows[i] < 0 || rows[i] >= n) throw EngineError("decoder row out of range");
    // Gathers the wanted rows side by side, so logits come out in the order of rows, which may
    // repeat or skip positions.
    std::memcpy(&picked_[i * D], &x_[rows[i] * D], D * sizeof(float));
  }
  project(r, logits);
}

void Decoder::step_batch(std::span<const int> tokens, float* logits) {
  const auto& d = w_.dims;
  const std::int64_t D = d.d_model, V = d.vocab;
  const std::int64_t n = static_cast<std::int64_t>(tokens.size());
  if (n != batch_) {
    throw EngineError("step_batch() got " + std::to_string(n) + " tokens for a batch of " + std::to_string(batch_));
  }
  if (length_ + 1 > d.text_positions) {
    throw EngineError("the decoder's context of " + std::to_string(d.text_positions) + " positions is full");
  }
  // One position row serves the whole batch, as every sequence is at length_.
  const float* p = &w_.decoder_positions[static_cast<std::size_t>(length_) * D];
  for (std::int64_t i = 0; i < n; ++i) {
    const int tok = tokens[i];
    if (tok < 0 || tok >= V) throw EngineError("token id " + std::to_string(tok) + " is outside the vocabulary");
    float* x = &x_[i * D];
    w_.embedding_row(tok, x);
    for (std::int64_t c = 0; c < D; ++c) x[c] += p[c];
  }
  run_layers(n, true);
  length_ += 1;
  std::memcpy(picked_.data(), x_.data(), static_cast<std::size_t>(n * D) * sizeof(float));
  project(n, logits);
}

// x_ carries the residual stream through all layers, while h_, ctx_ and big_ are overwritten by
// each stage. length_ is read here but left for the caller to advance.
void Decoder::run_layers(std::int64_t n, bool batched) {
  const auto& d = w_.dims;
  const std::int64_t D = d.d_model, P = d.text_positions;
  const int heads = d.decoder_heads;
  const int head_dim = static_cast<int>(D / heads);
  for (std::size_t l = 0; l < w_.decoder.size(); ++l) {
    const auto& layer = w_.decoder[l];
    const std::size_t layer_offset = l * static_cast<std::size_t>(P * D);

    kernels::layer_norm(pool_, x_.data(), n, D, layer.self_norm.gamma.data(), layer.self_norm.beta.data(), h_.data());
    apply_linear(pool_, layer.self_qkv, h_.data(), n, big_.data());
    // Sequence s, query row i and its position in the cache.
    const std::int64_t sequences = batched ? n : 1;
    for (std::int64_t s = 0; s < sequences; ++s) {
      float* kc = k_slots_[s] + layer_offset;
      float* vc = v_slots_[s] + layer_offset;
      const std::int64_t first_row = batched ? s : 0;
      const std::int64_t rows = batched ? 1 : n;
      for (std::int64_t i = 0; i < rows; ++i) {
        const std::int64_t row = first_row + i;
        // Stored before attention runs, so that a token also attends to itself. In a batch, row s
        // goes to the cache of sequence s, always at position length_.
        std::memcpy(kc + (length_ + i) * D, &big_[row * 3 * D + D], D * sizeof(float));
        std::memcpy(vc + (length_ + i) * D, &big_[row * 3 * D + 2 * D], D * sizeof(float));
      }
      AttentionArgs sa{};
      sa.q = big_.data() + first_row * 3 * D;
      sa.ldq = 3 * D;
      sa.k = kc;
      sa.v = vc;
      sa.ldk = sa.ldv = D;
      sa.out = ctx_.data() + first_row * D;
      sa.ldo = D;
      sa.queries = rows;
      sa.keys = length_ + rows;
      sa.heads = heads;
      sa.head_dim = head_dim;
      // With length_ 10 and 3 rows there are 13 keys: the first query sees keys 0 to 10, the last
      // sees all 13. A batched row is alone and newest, so nothing is hidden from it.
      sa.causal_offset = length_;
      attention(pool_, scratch_, sa);
    }
    add_linear(pool_, layer.self_out, ctx_.data(), n, x_.data());

    // Every sequence attends to the same window: one product for the batch.
    kernels::layer_norm(pool_, x_.data(), n, D, layer.cross_norm.gamma.data(), layer.cross_norm.beta.data(), h_.data());
    // Overwriting big_ is fine by now: the new keys and values are in the caches and the queries
    // have been used.
    apply_linear(pool_, layer.cross_q, h_.data(), n, big_.data());
    AttentionArgs ca{};
    ca.q = big_.data();
    ca.ldq = D;
    if (half_cross_kv()) {
      // k and v stay null on this path, and causal_offset keeps its default of -1 on both, so each
      // query sees the whole window.
      ca.packed_k16 = &cross_kv_half_[l * half_layer_size()];
      ca.v16 = ca.packed_k16 + half::packed_keys_size(ENCODER_POSITIONS, heads, head_dim);
    } else {
      ca.k = &cross_kv_[static_cast<std::int64_t>(l) * ENCODER_POSITIONS * 2 * D];
      ca.v = ca.k + D;
      ca.ldk = ca.ldv = 2 * D;
    }
    ca.out = ctx_.data();
    ca.ldo = D;
    ca.queries = n;
    ca.keys = ENCODER_POSITIONS;
    ca.heads = heads;
    ca.head_dim = head_dim;
    attention(pool_, scratch_, ca);
    add_linear(pool_, layer.cross_out, ctx_.data(), n, x_.data());

    kernels::layer_norm(pool_, x_.data(), n, D, layer.ffn_norm.gamma.data(), layer.ffn_norm.beta.data(), h_.data());
    apply_linear(pool_, layer.fc1, h_.data(), n, big_.data());
    kernels::gelu(pool_, big_.data(), n * d.ffn);
    add_linear(pool_, layer.fc2, big_.data(), n, x_.data());
  }
}

void Decoder::project(std::int64_t rows, float* logits) {
  const std::int64_t D = w_.dims.d_model;
  // Normalises in place, so picked_ no longer holds the raw rows afterwards. The caller's logits
  // need room for rows times the vocabulary size.
  kernels::layer_norm(pool_, picked_.data(), rows, D, w_.decoder_norm.gamma.data(), w_.decoder_norm.beta.data(),
                      picked_.data());
  apply_linear(pool_, w_.output_projection(), picked_.data(), rows, logits);
}

}  // namespace nalfor::whisper
