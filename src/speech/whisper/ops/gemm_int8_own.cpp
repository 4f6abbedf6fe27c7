#include "speech/whisper/ops/gemm_int8_own.h"

#include "speech/whisper/ops/cpu_features.h"
#include "speech/whisper/ops/gemm.h"
#include "speech/whisper/ops/gemm_avx2.h"
#include "speech/whisper/ops/gemm_avx512.h"

namespace nalfor::whisper::gemm::own {

namespace {
bool by_avx2() {
  static const bool yes = avx2::built() && cpu::has_avx2_fma();
  return yes;
}
bool by_avx512_vnni() {
  static const bool yes = avx512::built() && cpu::has_avx512_vnni();
  return yes;
}
}  // namespace

bool unsigned_activations() { return by_avx512_vnni() || (by_avx2() && cpu::has_avx_vnni()); }

void gemm_s8_serial(std::int64_t m, std::int64_t n, std::int64_t k, const std::int8_t* a, std::int64_t lda,
                    const std::int8_t* b, std::int64_t ldb, const std::int32_t* col_offset, std::int32_t* c,
                    std::int64_t ldc) {
  // A lone row (a greedy decoding step, bound by reading B) streams B at
  // least as fast through the AVX-VNNI kernel. Several rows (a beam) go through
  // the AVX-512 kernel, whose 32 registers hold the tiles of all of them in
  // one pass over B.
  if (by_avx512_vnni() && (m > 1 || !cpu::has_avx_vnni())) {
    return avx512::gemm_u8s8(m, n, k, reinterpret_cast<const std::uint8_t*>(a), lda, b, ldb, col_offset, c, ldc);
  }
  if (unsigned_activations()) {
    return avx2::gemm_u8s8_vnni(m, n, k, reinterpret_cast<const std::uint8_t*>(a), lda, b, ldb, col_offset, c, ldc);
  }
  if (by_avx2()) return avx2::gemm_s8s8(m, n, k, a, lda, b, ldb, c, ldc);
  gemm_s8s8_portable(m, n, k, a, lda, b, ldb, c, ldc);
}

const char* name() {
  return by_avx512_vnni() ? "avx512+vnni" : unsigned_activations() ? "avx2+vnni" : by_avx2() ? "avx2" : "portable";
}

}  // namespace nalfor::whisper::gemm::own
