#pragma once
// Hand-written products for x86 processors with AVX-512, for builds without
// oneDNN (the MinGW build): compiled for those instructions whatever the
// build's baseline, and called only when cpu::has_avx512() (the float product)
// or cpu::has_avx512_vnni() (the integer one).
#include <cstdint>

namespace nalfor::whisper::gemm::avx512 {

// Whether this build holds the kernels (an x86-64 target).
bool built();

// Rows of C per tile of both products. Below that, the float tile is mostly
// padding (the AVX2 kernels' row products serve a few rows better), and the
// integer product takes each row of B once against every row of A.
inline constexpr std::int64_t TILE_ROWS = 8;

// As gemm::sgemm_serial: C = alpha * op(A) * op(B) + beta * C, row-major; with
// beta 0, C is not read.
void sgemm_serial(bool trans_a, bool trans_b, std::int64_t m, std::int64_t n, std::int64_t k, float alpha,
                  const float* a, std::int64_t lda, const float* b, std::int64_t ldb, float beta, float* c,
                  std::int64_t ldc);

// C[m,n] = A[m,k] * B^T in int32, B stored [n,k], through AVX-512 VNNI, with
// A as unsigned bytes holding a + 128 and col_offset[j] = -128 * sum_k B[j, k]
// added to column j, so that C is still the signed product. Exact for every
// input: the dot products accumulate in int32 without saturating.
void gemm_u8s8(std::int64_t m, std::int64_t n, std::int64_t k, const std::uint8_t* a, std::int64_t lda,
               const std::int8_t* b, std::int64_t ldb, const std::int32_t* col_offset, std::int32_t* c,
               std::int64_t ldc);

}  // namespace nalfor::whisper::gemm::avx512
