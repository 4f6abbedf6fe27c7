#pragma once
// Matrix products, row-major, float32. One interface, two backends: oneDNN where
// the build has it; elsewhere our own AVX-512 or AVX2 kernels, or Eigen on older
// processors. The backend call itself is always single threaded; parallel work
// is split over the engine's ThreadPool.
#include <cstdint>

namespace nalfor::whisper {

class ThreadPool;

namespace gemm {

// C[m,n] = alpha * op(A) * op(B) + beta * C. op(A) is [m,k]: A is [m,k] (lda)
// or, transposed, [k,m]. op(B) is [k,n]: B is [k,n] (ldb) or, transposed, [n,k].
void sgemm_serial(bool trans_a, bool trans_b, std::int64_t m, std::int64_t n, std::int64_t k, float alpha,
                  const float* a, std::int64_t lda, const float* b, std::int64_t ldb, float beta, float* c,
                  std::int64_t ldc);

// The same, split over the pool along n (or m when n is small).
void sgemm(ThreadPool& pool, bool trans_a, bool trans_b, std::int64_t m, std::int64_t n, std::int64_t k, float alpha,
           const float* a, std::int64_t lda, const float* b, std::int64_t ldb, float beta, float* c, std::int64_t ldc);

// y[m,n] = x[m,k] * W^T + bias, W stored [n,k] as linear layers keep it.
void linear(ThreadPool& pool, const float* x, std::int64_t m, std::int64_t k, const float* w, std::int64_t n,
            const float* bias, float* y);

// Integer products of the int8 linear layers: C[m,n] = A[m,k] * B^T in int32,
// B stored [n,k] as linear layers keep it. When int8_unsigned_activations(),
// the backend's fast form takes A as unsigned bytes holding a + 128 and adds
// col_offset[j] = -128 * sum_k B[j,k] to column j, so C is still the signed
// product; otherwise A holds signed bytes and col_offset is not read.
bool int8_unsigned_activations();
void gemm_s8_serial(std::int64_t m, std::int64_t n, std::int64_t k, const std::int8_t* a, std::int64_t lda,
                    const std::int8_t* b, std::int64_t ldb, const std::int32_t* col_offset, std::int32_t* c,
                    std::int64_t ldc);

// The portable integer product with signed A (plain loops the compiler
// vectorises); the fallback backend's, and a check on the fast one.
void gemm_s8s8_portable(std::int64_t m, std::int64_t n, std::int64_t k, const std::int8_t* a, std::int64_t lda,
                        const std::int8_t* b, std::int64_t ldb, std::int32_t* c, std::int64_t ldc);

// Name of the backend, for the timing report.
const char* backend_name();

}  // namespace gemm
}  // namespace nalfor::whisper
