/*
 * Splits a float32 product into independent serial products over the pool, each writing its own
 * columns or rows of C, so the pieces need no locking and beta applies once to each element.
 */
#include "speech/whisper/ops/gemm.h"

#include <algorithm>

#include "speech/whisper/ops/thread_pool.h"

namespace nalfor::whisper::gemm {

void sgemm(ThreadPool& pool, bool trans_a, bool trans_b, std::int64_t m, std::int64_t n, std::int64_t k, float alpha,
           const float* a, std::int64_t lda, const float* b, std::int64_t ldb, float beta, float* c, std::int64_t ldc) {
  const int threads = pool.size();
  const double work = static_cast<double>(m) * n * k;
  if (threads == 1 || work < 64.0 * 64 * 64) {
    sgemm_serial(trans_a, trans_b, m, n, k, alpha, a, lda, b, ldb, beta, c, ldc);
    return;
  }
  // Split the larger side into blocks that keep the backend's vector width.
  if (n >= m || n >= 64 * threads) {
    // Blocks are 16 columns and the last may be shorter: n = 100 gives 7 blocks, the last covering
    // columns 96 to 99.
    pool.parallel_for((n + 15) / 16, 1, [&](std::int64_t b0, std::int64_t b1) {
      std::int64_t j0 = b0 * 16, j1 = std::min(n, b1 * 16);
      const float* bj = trans_b ? b + j0 * ldb : b + j0;
      sgemm_serial(trans_a, trans_b, m, j1 - j0, k, alpha, a, lda, bj, ldb, beta, c + j0, ldc);
    });
  } else {
    pool.parallel_for(m, 8, [&](std::int64_t i0, std::int64_t i1) {
      const float* ai = trans_a ? a + i0 : a + i0 * lda;
      sgemm_serial(trans_a, trans_b, i1 - i0, n, k, alpha, ai, lda, b, ldb, beta, c + i0 * ldc, ldc);
    });
  }
}

void linear(ThreadPool& pool, const float* x, std::int64_t m, std::int64_t k, const float* w, std::int64_t n,
            const float* bias, float* y) {
  // The bias goes into y first, and beta = 1 then adds the product onto it.
  if (bias) {
    for (std::int64_t i = 0; i < m; ++i) std::copy(bias, bias + n, y + i * n);
  }
  sgemm(pool, false, true, m, n, k, 1.0f, x, k, w, k, bias ? 1.0f : 0.0f, y, n);
}

}  // namespace nalfor::whisper::gemm
