#pragma once
// Hand-written products for x86 processors with AVX2 and FMA, for builds
// without oneDNN (the MinGW build): compiled for those instructions whatever
// the build's baseline, and called only when cpu::has_avx2_fma().
#include <cstdint>

namespace nalfor::whisper::gemm::avx2 {

// Whether this build holds the kernels (an x86-64 target).
bool built();

// As gemm::sgemm_serial: C = alpha * op(A) * op(B) + beta * C, row-major; with
// beta 0, C is not read.
void sgemm_serial(bool trans_a, bool trans_b, std::int64_t m, std::int64_t n, std::int64_t k, float alpha,
                  const float* a, std::int64_t lda, const float* b, std::int64_t ldb, float beta, float* c,
                  std::int64_t ldc);

// C[m,n] = A[m,k] * B^T in int32, B stored [n,k]. A must lie in [-127, 127]
// (as quantized activations do); B may be any int8.
void gemm_s8s8(std::int64_t m, std::int64_t n, std::int64_t k, const std::int8_t* a, std::int64_t lda,
               const std::int8_t* b, std::int64_t ldb, std::int32_t* c, std::int64_t ldc);

// gemm_s8s8's form for many rows (an encoder's products): blocks of both
// operands widened to int16 and multiplied in pairs into int32, exact for any
// int8 values.
void gemm_s8s8_widened(std::int64_t m, std::int64_t n, std::int64_t k, const std::int8_t* a, std::int64_t lda,
                       const std::int8_t* b, std::int64_t ldb, std::int32_t* c, std::int64_t ldc);

// The same through AVX-VNNI (only where cpu::has_avx_vnni()), with A as
// unsigned bytes holding a + 128 and col_offset[j] = -128 * sum_k B[j, k]
// added to column j, so that C is still the signed product.
void gemm_u8s8_vnni(std::int64_t m, std::int64_t n, std::int64_t k, const std::uint8_t* a, std::int64_t lda,
                    const std::int8_t* b, std::int64_t ldb, const std::int32_t* col_offset, std::int32_t* c,
                    std::int64_t ldc);

}  // namespace nalfor::whisper::gemm::avx2
