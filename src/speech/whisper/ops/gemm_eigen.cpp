// Portable backend: on processors with AVX-512 or AVX2 and FMA, our own
// kernels for them (this build's baseline instruction set may be far older);
// elsewhere Eigen's single-threaded product (Eigen's own threading stays off
// because the build has no OpenMP) and the portable integer loops.
#include <Eigen/Core>
#include <string>

#include "speech/whisper/ops/cpu_features.h"
#include "speech/whisper/ops/gemm.h"
#include "speech/whisper/ops/gemm_avx2.h"
#include "speech/whisper/ops/gemm_avx512.h"
#include "speech/whisper/ops/gemm_int8_own.h"

namespace nalfor::whisper::gemm {

namespace {
using Stride = Eigen::OuterStride<>;
using RowMat = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
using ColMat = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::ColMajor>;
using ConstRowMap = Eigen::Map<const RowMat, 0, Stride>;
using ConstColMap = Eigen::Map<const ColMat, 0, Stride>;
using RowMap = Eigen::Map<RowMat, 0, Stride>;

bool use_avx2() {
  static const bool yes = avx2::built() && cpu::has_avx2_fma();
  return yes;
}
bool use_avx512() {
  static const bool yes = avx512::built() && cpu::has_avx512();
  return yes;
}
}  // namespace

void sgemm_serial(bool trans_a, bool trans_b, std::int64_t m, std::int64_t n, std::int64_t k, float alpha,
                  const float* a, std::int64_t lda, const float* b, std::int64_t ldb, float beta, float* c,
                  std::int64_t ldc) {
  if (m >= avx512::TILE_ROWS && use_avx512()) {
    return avx512::sgemm_serial(trans_a, trans_b, m, n, k, alpha, a, lda, b, ldb, beta, c, ldc);
  }
  if (use_avx2()) return avx2::sgemm_serial(trans_a, trans_b, m, n, k, alpha, a, lda, b, ldb, beta, c, ldc);
  if (m <= 0 || n <= 0) return;
  RowMap cm(c, m, n, Stride(ldc));
  if (k <= 0) {
    if (beta == 0.0f)
      cm.setZero();
    else
      cm *= beta;
    return;
  }
  // A row-major [k,m] matrix read as column-major is its transpose, [m,k].
  auto run = [&](const auto& am, const auto& bm) {
    if (beta == 0.0f) {
      cm.noalias() = alpha * am * bm;
    } else {
      if (beta != 1.0f) cm *= beta;
      cm.noalias() += alpha * am * bm;
    }
  };
  if (!trans_a && !trans_b)
    run(ConstRowMap(a, m, k, Stride(lda)), ConstRowMap(b, k, n, Stride(ldb)));
  else if (!trans_a && trans_b)
    run(ConstRowMap(a, m, k, Stride(lda)), ConstColMap(b, k, n, Stride(ldb)));
  else if (trans_a && !trans_b)
    run(ConstColMap(a, m, k, Stride(lda)), ConstRowMap(b, k, n, Stride(ldb)));
  else
    run(ConstColMap(a, m, k, Stride(lda)), ConstColMap(b, k, n, Stride(ldb)));
}

bool int8_unsigned_activations() { return own::unsigned_activations(); }

void gemm_s8_serial(std::int64_t m, std::int64_t n, std::int64_t k, const std::int8_t* a, std::int64_t lda,
                    const std::int8_t* b, std::int64_t ldb, const std::int32_t* col_offset, std::int32_t* c,
                    std::int64_t ldc) {
  own::gemm_s8_serial(m, n, k, a, lda, b, ldb, col_offset, c, ldc);
}

const char* backend_name() {
  static const std::string name = [] {
    const std::string int8 = own::name();
    if (!use_avx512()) return use_avx2() ? int8 : std::string("eigen");
    return int8 == "avx512+vnni" ? int8 : "avx512, int8 " + int8;
  }();
  return name.c_str();
}

}  // namespace nalfor::whisper::gemm
