#include "speech/whisper/layers/attention.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>

#include "speech/whisper/ops/gemm.h"
#include "speech/whisper/ops/kernels.h"
#include "speech/whisper/ops/thread_pool.h"

namespace nalfor::whisper {

void AttentionScratch::reserve(int threads, std::int64_t query_block, std::int64_t max_keys) {
  slots_ = threads;
  query_block_ = query_block;
  per_slot_ = static_cast<std::size_t>(query_block) * max_keys;
  buffer_.assign(per_slot_ * threads, 0.0f);  // touched now, not during the first window
}

void attention(ThreadPool& pool, AttentionScratch& scratch, const AttentionArgs& a) {
  const std::int64_t qb = std::min<std::int64_t>(scratch.query_block(), a.queries);
  const std::int64_t blocks = (a.queries + qb - 1) / qb;
  const std::int64_t tasks = blocks * a.heads;
  const float scale = 1.0f / std::sqrt(static_cast<float>(a.head_dim));
  std::atomic<std::int64_t> next{0};
  const int slots = static_cast<int>(std::min<std::int64_t>(std::min(scratch.slots(), pool.size()), tasks));
  pool.run(slots, [&](int slot) {
    float* scores = scratch.slot(slot);
    for (;;) {
      const std::int64_t t = next.fetch_add(1);
      if (t >= tasks) break;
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
    }
  });
}

}  // namespace nalfor::whisper
