// Portable int8 product: four rows of A against one row of B at a time, so
// each B row is read once per four outputs; the inner loops vectorise.
#include "speech/whisper/ops/gemm.h"

namespace nalfor::whisper::gemm {

void gemm_s8s8_portable(std::int64_t m, std::int64_t n, std::int64_t k, const std::int8_t* a, std::int64_t lda,
                        const std::int8_t* b, std::int64_t ldb, std::int32_t* c, std::int64_t ldc) {
  std::int64_t i = 0;
  for (; i + 4 <= m; i += 4) {
    const std::int8_t* a0 = a + i * lda;
    const std::int8_t* a1 = a0 + lda;
    const std::int8_t* a2 = a1 + lda;
    const std::int8_t* a3 = a2 + lda;
    for (std::int64_t j = 0; j < n; ++j) {
      const std::int8_t* bj = b + j * ldb;
      std::int32_t s0 = 0, s1 = 0, s2 = 0, s3 = 0;
      for (std::int64_t p = 0; p < k; ++p) {
        const std::int32_t bv = bj[p];
        s0 += a0[p] * bv;
        s1 += a1[p] * bv;
        s2 += a2[p] * bv;
        s3 += a3[p] * bv;
      }
      c[i * ldc + j] = s0;
      c[(i + 1) * ldc + j] = s1;
      c[(i + 2) * ldc + j] = s2;
      c[(i + 3) * ldc + j] = s3;
    }
  }
  for (; i < m; ++i) {
    const std::int8_t* ai = a + i * lda;
    for (std::int64_t j = 0; j < n; ++j) {
      const std::int8_t* bj = b + j * ldb;
      std::int32_t s = 0;
      for (std::int64_t p = 0; p < k; ++p) s += ai[p] * static_cast<std::int32_t>(bj[p]);
      c[i * ldc + j] = s;
    }
  }
}

}  // namespace nalfor::whisper::gemm
