// oneDNN backend. Debian's oneDNN runs on OpenMP; each call is limited to the
// calling thread so that the engine's own pool is the only source of threads.
#include <oneapi/dnnl/dnnl.h>
#include <omp.h>

#include <stdexcept>

#include "speech/whisper/ops/gemm.h"

namespace nalfor::whisper::gemm {

void sgemm_serial(bool trans_a, bool trans_b, std::int64_t m, std::int64_t n, std::int64_t k,
                  float alpha, const float* a, std::int64_t lda, const float* b, std::int64_t ldb,
                  float beta, float* c, std::int64_t ldc) {
  if (m <= 0 || n <= 0) return;
  if (omp_get_max_threads() != 1) omp_set_num_threads(1);
  dnnl_status_t st = dnnl_sgemm(trans_a ? 'T' : 'N', trans_b ? 'T' : 'N', m, n, k, alpha, a, lda, b,
                                ldb, beta, c, ldc);
  if (st != dnnl_success) throw std::runtime_error("oneDNN sgemm failed");
}

const char* backend_name() { return "onednn"; }

}  // namespace nalfor::whisper::gemm
