// oneDNN backend. Debian's oneDNN runs on OpenMP; each call is limited to the
// calling thread so that the engine's own pool is the only source of threads.
#include <oneapi/dnnl/dnnl.h>
#include <omp.h>

#include <stdexcept>
#include <string>

#include "speech/whisper/ops/cpu_features.h"
#include "speech/whisper/ops/gemm.h"
#include "speech/whisper/ops/gemm_avx2.h"
#include "speech/whisper/ops/gemm_int8_own.h"

namespace nalfor::whisper::gemm {

namespace {
// A decoding step multiplies a few rows (one token, a handful of beams), where
// oneDNN's set-up per call outweighs the work; the plain kernels win there.
constexpr std::int64_t FEW_ROWS = 6;
bool few_rows_by_avx2() {
  static const bool yes = avx2::built() && cpu::has_avx2_fma();
  return yes;
}

// oneDNN follows the engine's cap on instruction sets; that has to be set
// before its first call.
void cap_onednn() {
  static const bool done = [] {
    switch (cpu::max_isa()) {
      case cpu::Isa::portable:
        dnnl_set_max_cpu_isa(dnnl_cpu_isa_sse41);
        break;
      case cpu::Isa::avx2:
        dnnl_set_max_cpu_isa(dnnl_cpu_isa_avx2);
        break;
      case cpu::Isa::avx_vnni:
        dnnl_set_max_cpu_isa(dnnl_cpu_isa_avx2_vnni);
        break;
      case cpu::Isa::all:
        break;
    }
    return true;
  }();
  (void)done;
}

// oneDNN's u8 x s8 product is exact only with AVX-512 VNNI's dot products.
// Without them it multiplies in pairs summed with 16-bit saturation, and
// activations shifted to 0..255 overflow that: the products come out wrong by
// thousands. Our own kernels are exact everywhere and take over there.
bool int8_by_onednn() {
  static const bool yes = [] {
    cap_onednn();
    const unsigned isa = dnnl_get_effective_cpu_isa();
    return (isa & dnnl_cpu_isa_avx512_core_vnni) == dnnl_cpu_isa_avx512_core_vnni;
  }();
  return yes;
}
}  // namespace

void sgemm_serial(bool trans_a, bool trans_b, std::int64_t m, std::int64_t n, std::int64_t k, float alpha,
                  const float* a, std::int64_t lda, const float* b, std::int64_t ldb, float beta, float* c,
                  std::int64_t ldc) {
  if (m <= 0 || n <= 0) return;
  if (m < FEW_ROWS && few_rows_by_avx2()) {
    return avx2::sgemm_serial(trans_a, trans_b, m, n, k, alpha, a, lda, b, ldb, beta, c, ldc);
  }
  cap_onednn();
  if (omp_get_max_threads() != 1) omp_set_num_threads(1);
  dnnl_status_t st = dnnl_sgemm(trans_a ? 'T' : 'N', trans_b ? 'T' : 'N', m, n, k, alpha, a, lda, b, ldb, beta, c, ldc);
  if (st != dnnl_success) throw std::runtime_error("oneDNN sgemm failed");
}

// u8 x s8 is the form oneDNN's int8 kernels compute natively (s8 x s8 shifts
// A and sums B on every call); the shift's compensation comes from load time.
bool int8_unsigned_activations() { return int8_by_onednn() || own::unsigned_activations(); }

void gemm_s8_serial(std::int64_t m, std::int64_t n, std::int64_t k, const std::int8_t* a, std::int64_t lda,
                    const std::int8_t* b, std::int64_t ldb, const std::int32_t* col_offset, std::int32_t* c,
                    std::int64_t ldc) {
  if (m <= 0 || n <= 0) return;
  if (!int8_by_onednn() || (m < FEW_ROWS && own::unsigned_activations())) {
    return own::gemm_s8_serial(m, n, k, a, lda, b, ldb, col_offset, c, ldc);
  }
  if (omp_get_max_threads() != 1) omp_set_num_threads(1);
  // Row-major: 'R' adds one offset per column of C, the same for every row.
  dnnl_status_t st = dnnl_gemm_u8s8s32('N', 'T', 'R', m, n, k, 1.0f, reinterpret_cast<const std::uint8_t*>(a), lda, 0,
                                       b, ldb, 0, 0.0f, c, ldc, col_offset);
  if (st != dnnl_success) throw std::runtime_error("oneDNN u8s8s32 gemm failed");
}

const char* backend_name() {
  static const std::string name = int8_by_onednn() ? "onednn" : std::string("onednn, int8 ") + own::name();
  return name.c_str();
}

}  // namespace nalfor::whisper::gemm
