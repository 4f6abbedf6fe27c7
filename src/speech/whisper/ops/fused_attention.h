#pragma once
// Attention of one head over a block of queries, fused: the scores are made a
// tile of keys at a time in cache, the softmax runs online (a running maximum
// and sum per row, the accumulated output rescaled when the maximum grows),
// and each tile of probabilities is multiplied by its values at once, so that
// the queries-by-keys score matrix never exists in memory. Float32 throughout.
#include <cstddef>
#include <cstdint>

namespace nalfor::whisper::kernels {

struct AttentionBlock {
  const float* q;  // the block's first query row, at the head's first column
  std::int64_t ldq;
  const float* packed_keys;  // the head's keys and values as pack_keys_values() leaves them
  const float* packed_values;
  float* out;  // the block's first output row, at the head's first column
  std::int64_t ldo;
  std::int64_t queries;
  std::int64_t keys;
  int head_dim;
  float scale;  // applied to every score
  // Causal: the block's first query sees this many keys and each later one a
  // key more (never more than `keys`). Negative: every query sees every key.
  std::int64_t first_row_keys = -1;
};

// Whether the fused kernel takes heads this wide (multiples of 16 up to 256:
// every Whisper model's 64, and the test models' 16).
bool fused_attention_fits(int head_dim);

// One head's keys and values laid out for the kernel, once for every block
// of queries: each tile of keys transposed and both in contiguous memory (a
// tile then spans a few pages, not one page per key). `packed_keys` and
// `packed_values` each hold packed_floats(keys, head_dim) floats.
std::size_t packed_floats(std::int64_t keys, int head_dim);
void pack_keys_values(const float* k, std::int64_t ldk, const float* v, std::int64_t ldv, std::int64_t keys,
                      int head_dim, float* packed_keys, float* packed_values);

// Working memory one call needs for a block of this many queries, in bytes.
std::size_t fused_attention_scratch_bytes(std::int64_t queries, int head_dim);

// Writes the block's attention output. `scratch` holds at least
// fused_attention_scratch_bytes() bytes, 64-byte aligned. Serial: callers
// spread heads and blocks over threads.
void fused_attention(const AttentionBlock& b, void* scratch);

}  // namespace nalfor::whisper::kernels
