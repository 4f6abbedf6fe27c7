#pragma once
// Multi-head scaled dot-product attention over row-major activations, heads
// split along the columns. Work is spread over the pool by (head, query block).
// Many queries (the encoder, a prompt) go through the fused kernel, which
// never holds more than a tile of scores; a step's few rows through two
// products per head.
#include <cstdint>
#include <vector>

#include "speech/whisper/ops/bulk_memory.h"

namespace nalfor::whisper {

class ThreadPool;

// Scratch for attention: blocks of scores, one per pool thread, sized once
// (for a few rows of queries); and every head's keys and values packed for
// the fused kernel, which grows to the largest call and is kept.
class AttentionScratch {
 public:
  // `width` (heads times head width), when given, also sizes the packed keys
  // and values for up to max_keys now, so that the first window does not
  // fault their pages in.
  void reserve(int threads, std::int64_t query_block, std::int64_t max_keys, std::int64_t width = 0);
  float* slot(int i) { return buffer_.data() + static_cast<std::size_t>(i) * per_slot_; }
  std::int64_t query_block() const { return query_block_; }
  int slots() const { return slots_; }
  float* packed(std::size_t floats);
  // Room for keys and values widened from 16-bit floats; grows, and is kept.
  float* widened(std::size_t floats);

 private:
  BulkVector<float> buffer_;
  BulkVector<float> packed_;
  BulkVector<float> widened_;
  std::size_t per_slot_ = 0;
  std::int64_t query_block_ = 0;
  int slots_ = 0;
};

struct AttentionArgs {
  const float* q;  // [queries, heads * head_dim], row stride ldq
  std::int64_t ldq;
  const float* k;  // [keys, heads * head_dim], row stride ldk
  std::int64_t ldk;
  const float* v;  // same layout as k, stride ldv
  std::int64_t ldv;
  float* out;  // [queries, heads * head_dim], stride ldo
  std::int64_t ldo;
  std::int64_t queries;
  std::int64_t keys;
  int heads;
  int head_dim;
  // Causal: query i sees keys [0, causal_offset + i]. Negative: no mask.
  std::int64_t causal_offset = -1;
  // Keys and values in 16-bit floats in place of k and v, as the decoder
  // keeps the cross-attention ones for int8 models: the keys packed as
  // half::pack_keys lays them out (ldk unused), the values as
  // half::pack_values does (ldv unused).
  const std::uint16_t* packed_k16 = nullptr;
  const std::uint16_t* v16 = nullptr;
};

void attention(ThreadPool& pool, AttentionScratch& scratch, const AttentionArgs& a);

}  // namespace nalfor::whisper
