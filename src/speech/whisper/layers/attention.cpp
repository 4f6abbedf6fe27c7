#include "speech/whisper/layers/attention.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>

#include "speech/whisper/ops/fused_attention.h"
#include "speech/whisper/ops/gemm.h"
#include "speech/whisper/ops/half_products.h"
#include "speech/whisper/ops/kernels.h"
#include "speech/whisper/ops/thread_pool.h"
#include "speech/whisper/ops/widen.h"

namespace nalfor::whisper {

namespace {

// Fewer queries than this (a decoder step's few rows) go through two products
// per head: the fused kernel's tiles would mostly be padding.
constexpr std::int64_t FUSED_MIN_QUERIES = 8;
// Queries per fused task: enough rows to share each tile of keys, few enough
// that the tasks keep every thread busy to the end.
constexpr std::int64_t FUSED_QUERY_BLOCK = 128;
constexpr std::int64_t FUSED_MIN_QUERY_BLOCK = 16;

void fused(ThreadPool& pool, AttentionScratch& scratch, const AttentionArgs& a, float scale) {
  // Every block of queries reads each head's keys and values packed.
  const std::size_t per_head = kernels::packed_floats(a.keys, a.head_dim);
  float* packed = scratch.packed(2 * per_head * a.heads);
  pool.run(a.heads, [&](int h) {
    const std::int64_t col = std::int64_t{h} * a.head_dim;
    float* keys = packed + 2 * per_head * h;
    kernels::pack_keys_values(a.k + col, a.ldk, a.v + col, a.ldv, a.keys, a.head_dim, keys, keys + per_head);
  });
  std::int64_t qb = std::min(FUSED_QUERY_BLOCK, a.queries);
  const auto blocks_of = [&](std::int64_t b) { return (a.queries + b - 1) / b; };
  while (qb > FUSED_MIN_QUERY_BLOCK && blocks_of(qb) * a.heads < 4 * pool.size()) qb /= 2;
  const std::int64_t tasks = blocks_of(qb) * a.heads;
  const std::size_t bytes = kernels::fused_attention_scratch_bytes(qb, a.head_dim);
  std::atomic<std::int64_t> next{0};
  pool.run(static_cast<int>(std::min<std::int64_t>(pool.size(), tasks)), [&](int slot) {
    void* memory = pool.scratch(slot, bytes);
    for (;;) {
      const std::int64_t t = next.fetch_add(1);
      if (t >= tasks) break;
      const std::int64_t h = t % a.heads, col = h * a.head_dim;
      const std::int64_t q0 = (t / a.heads) * qb;
      kernels::AttentionBlock b{};
      b.q = a.q + q0 * a.ldq + col;
      b.ldq = a.ldq;
      b.packed_keys = packed + 2 * per_head * h;
      b.packed_values = b.packed_keys + per_head;
      b.out = a.out + q0 * a.ldo + col;
      b.ldo = a.ldo;
      b.queries = std::min(qb, a.queries - q0);
      b.keys = a.keys;
      b.head_dim = a.head_dim;
      b.scale = scale;
      b.first_row_keys = a.causal_offset >= 0 ? a.causal_offset + q0 + 1 : -1;
      kernels::fused_attention(b, memory);
    }
  });
}

// Hands out tasks [0, tasks) to the pool's threads as each is free, each
// thread with its own block of scores: fn(scores, task).
template <class Fn>
void for_each_task(ThreadPool& pool, AttentionScratch& scratch, std::int64_t tasks, Fn&& fn) {
  std::atomic<std::int64_t> next{0};
  const int slots = static_cast<int>(std::min<std::int64_t>(std::min(scratch.slots(), pool.size()), tasks));
  pool.run(slots, [&](int slot) {
    float* scores = scratch.slot(slot);
    for (std::int64_t t = next.fetch_add(1); t < tasks; t = next.fetch_add(1)) fn(scores, t);
  });
}

// Keys and values in 16-bit floats, a few queries: each head's keys and
// values, as they are stored, read at half the bytes of float32. A task takes
// one head for several queries (a beam's sequences): the first query brings
// the head's keys and values in from memory, and the others find them in the
// second-level cache (2 x 1500 x 64 halves, 384 KB). Queries are split further
// only to give every thread work.
void few_rows_half(ThreadPool& pool, AttentionScratch& scratch, const AttentionArgs& a, float scale) {
  const std::int64_t per_head = half::packed_head_size(a.keys, a.head_dim);
  const std::int64_t groups = std::min<std::int64_t>(a.queries, (2 * pool.size() + a.heads - 1) / a.heads);
  const std::int64_t per_group = (a.queries + groups - 1) / groups;
  for_each_task(pool, scratch, groups * a.heads, [&](float* scores, std::int64_t t) {
    const std::int64_t h = t % a.heads, col = h * a.head_dim;
    const std::uint16_t* keys = a.packed_k16 + h * per_head;
    const std::uint16_t* values = a.v16 + h * a.keys * a.head_dim;
    const std::int64_t first = (t / a.heads) * per_group, end = std::min(a.queries, first + per_group);
    for (std::int64_t i = first; i < end; ++i) {
      const std::int64_t visible = a.causal_offset >= 0 ? std::min(a.keys, a.causal_offset + i + 1) : a.keys;
      half::packed_scores(visible, a.head_dim, scale, a.q + i * a.ldq + col, keys, scores);
      kernels::softmax_row(scores, visible);
      half::row_times_columns(a.head_dim, visible, scores, values, a.head_dim, a.out + i * a.ldo + col);
    }
  });
}

}  // namespace

void AttentionScratch::reserve(int threads, std::int64_t query_block, std::int64_t max_keys, std::int64_t width) {
  slots_ = threads;
  query_block_ = query_block;
  per_slot_ = static_cast<std::size_t>(query_block) * max_keys;
  buffer_.assign(per_slot_ * threads, 0.0f);  // touched now, not during the first window
  if (width > 0) packed(2 * kernels::packed_floats(max_keys, static_cast<int>(width)));
}

float* AttentionScratch::packed(std::size_t floats) {
  if (packed_.size() < floats) packed_.assign(floats, 0.0f);
  return packed_.data();
}

float* AttentionScratch::widened(std::size_t floats) {
  if (widened_.size() < floats) widened_.assign(floats, 0.0f);
  return widened_.data();
}

void attention(ThreadPool& pool, AttentionScratch& scratch, const AttentionArgs& a) {
  const float scale = 1.0f / std::sqrt(static_cast<float>(a.head_dim));
  if (a.packed_k16) {
    if (a.queries < FUSED_MIN_QUERIES) return few_rows_half(pool, scratch, a, scale);
    // Many queries (a prompt) share each key: widen them all once.
    const std::int64_t width = std::int64_t{a.heads} * a.head_dim;
    const std::int64_t per_head = half::packed_head_size(a.keys, a.head_dim);
    float* k = scratch.widened(static_cast<std::size_t>(2 * a.keys * width));
    float* v = k + a.keys * width;
    pool.run(a.heads, [&](int h) {
      const std::int64_t col = std::int64_t{h} * a.head_dim;
      half::unpack_keys(a.packed_k16 + h * per_head, a.keys, a.head_dim, k + col, width);
      const std::uint16_t* values = a.v16 + h * a.keys * a.head_dim;
      for (std::int64_t r = 0; r < a.keys; ++r) {
        widen_half(reinterpret_cast<const std::uint8_t*>(values + r * a.head_dim), a.head_dim, v + r * width + col);
      }
    });
    AttentionArgs wide = a;
    wide.k = k;
    wide.v = v;
    wide.ldk = wide.ldv = width;
    wide.packed_k16 = wide.v16 = nullptr;
    return attention(pool, scratch, wide);
  }
  if (a.queries >= FUSED_MIN_QUERIES && kernels::fused_attention_fits(a.head_dim)) {
    fused(pool, scratch, a, scale);
    return;
  }
  const std::int64_t qb = std::min<std::int64_t>(scratch.query_block(), a.queries);
  const std::int64_t blocks = (a.queries + qb - 1) / qb;
  for_each_task(pool, scratch, blocks * a.heads, [&](float* scores, std::int64_t t) {
    const int h = static_cast<int>(t % a.heads);
    const std::int64_t q0 = (t / a.heads) * qb;
    const std::int64_t nq = std::min(qb, a.queries - q0);
    // Keys this block can see at all.
    const std::int64_t nk = a.causal_offset >= 0 ? std::min(a.keys, a.causal_offset + q0 + nq) : a.keys;
    const std::int64_t col = static_cast<std::int64_t>(h) * a.head_dim;
    gemm::sgemm_serial(false, true, nq, nk, a.head_dim, scale, a.q + q0 * a.ldq + col, a.ldq, a.k + col, a.ldk, 0.0f,
                       scores, nk);
    for (std::int64_t i = 0; i < nq; ++i) {
      float* row = scores + i * nk;
      std::int64_t visible = nk;
      if (a.causal_offset >= 0) {
        visible = std::min(nk, a.causal_offset + q0 + i + 1);
        std::fill(row + visible, row + nk, 0.0f);
      }
      kernels::softmax_row(row, visible);
    }
    gemm::sgemm_serial(false, false, nq, a.head_dim, nk, 1.0f, scores, nk, a.v + col, a.ldv, 0.0f,
                       a.out + q0 * a.ldo + col, a.ldo);
  });
}

}  // namespace nalfor::whisper
