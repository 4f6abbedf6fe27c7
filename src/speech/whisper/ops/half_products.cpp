#include "speech/whisper/ops/half_products.h"

#include <bit>

#include "speech/whisper/ops/cpu_features.h"
#include "speech/whisper/ops/half.h"

#if defined(__x86_64__) || defined(_M_X64)
#include <immintrin.h>
#define NALFOR_HALF_X86 1
#if defined(__GNUC__) || defined(__clang__)
#define NALFOR_F16C __attribute__((target("avx2,fma,f16c")))
#else
#define NALFOR_F16C
#endif
#else
#define NALFOR_HALF_X86 0
#endif

namespace nalfor::whisper::half {

namespace {

// ---- Plain loops, for processors without F16C ----

void narrow_plain(const float* x, std::int64_t n, std::uint16_t* out) {
  for (std::int64_t i = 0; i < n; ++i) out[i] = narrow_one(x[i]);
}

void row_times_rows_plain(std::int64_t n, std::int64_t k, float alpha, const float* a, const std::uint16_t* b,
                          std::int64_t ldb, float* c) {
  for (std::int64_t j = 0; j < n; ++j) {
    float s = 0.0f;
    for (std::int64_t p = 0; p < k; ++p) s += a[p] * half_to_float(b[j * ldb + p]);
    c[j] = alpha * s;
  }
}

void row_times_columns_plain(std::int64_t n, std::int64_t k, const float* a, const std::uint16_t* b, std::int64_t ldb,
                             float* c) {
  for (std::int64_t j = 0; j < n; ++j) c[j] = 0.0f;
  for (std::int64_t p = 0; p < k; ++p) {
    for (std::int64_t j = 0; j < n; ++j) c[j] += a[p] * half_to_float(b[p * ldb + j]);
  }
}

void widen_block_plain(const std::uint16_t* b, std::int64_t ldb, std::int64_t rows, std::int64_t cols, float* out) {
  for (std::int64_t r = 0; r < rows; ++r) {
    for (std::int64_t c = 0; c < cols; ++c) out[r * cols + c] = half_to_float(b[r * ldb + c]);
  }
}

#if NALFOR_HALF_X86

// ---- F16C: eight values per conversion ----

NALFOR_F16C inline __m256 load8(const std::uint16_t* p) {
  return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

// The first `count` (< 8) values, zeros after them.
NALFOR_F16C inline __m256 load_part(const std::uint16_t* p, std::int64_t count) {
  alignas(16) std::uint16_t part[8] = {};
  for (std::int64_t i = 0; i < count; ++i) part[i] = p[i];
  return _mm256_cvtph_ps(_mm_load_si128(reinterpret_cast<const __m128i*>(part)));
}

NALFOR_F16C inline float sum8(__m256 v) {
  __m128 s = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  s = _mm_add_ps(s, _mm_movehl_ps(s, s));
  s = _mm_add_ss(s, _mm_movehdup_ps(s));
  return _mm_cvtss_f32(s);
}

NALFOR_F16C void narrow_f16c(const float* x, std::int64_t n, std::uint16_t* out) {
  std::int64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m128i h = _mm256_cvtps_ph(_mm256_loadu_ps(x + i), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), h);
  }
  for (; i < n; ++i) out[i] = narrow_one(x[i]);
}

// Four rows of B at a time, so that each load of `a` feeds four products.
NALFOR_F16C void row_times_rows_f16c(std::int64_t n, std::int64_t k, float alpha, const float* a,
                                     const std::uint16_t* b, std::int64_t ldb, float* c) {
  const std::int64_t whole = k - k % 8, rest = k - whole;
  std::int64_t j = 0;
  for (; j + 4 <= n; j += 4) {
    const std::uint16_t *b0 = b + j * ldb, *b1 = b0 + ldb, *b2 = b1 + ldb, *b3 = b2 + ldb;
    __m256 s0 = _mm256_setzero_ps(), s1 = _mm256_setzero_ps(), s2 = _mm256_setzero_ps(), s3 = _mm256_setzero_ps();
    for (std::int64_t p = 0; p < whole; p += 8) {
      const __m256 av = _mm256_loadu_ps(a + p);
      s0 = _mm256_fmadd_ps(av, load8(b0 + p), s0);
      s1 = _mm256_fmadd_ps(av, load8(b1 + p), s1);
      s2 = _mm256_fmadd_ps(av, load8(b2 + p), s2);
      s3 = _mm256_fmadd_ps(av, load8(b3 + p), s3);
    }
    if (rest) {
      alignas(32) float tail[8] = {};
      for (std::int64_t p = 0; p < rest; ++p) tail[p] = a[whole + p];
      const __m256 av = _mm256_load_ps(tail);
      s0 = _mm256_fmadd_ps(av, load_part(b0 + whole, rest), s0);
      s1 = _mm256_fmadd_ps(av, load_part(b1 + whole, rest), s1);
      s2 = _mm256_fmadd_ps(av, load_part(b2 + whole, rest), s2);
      s3 = _mm256_fmadd_ps(av, load_part(b3 + whole, rest), s3);
    }
    c[j] = alpha * sum8(s0);
    c[j + 1] = alpha * sum8(s1);
    c[j + 2] = alpha * sum8(s2);
    c[j + 3] = alpha * sum8(s3);
  }
  for (; j < n; ++j) {
    const std::uint16_t* bj = b + j * ldb;
    __m256 s = _mm256_setzero_ps();
    for (std::int64_t p = 0; p < whole; p += 8) s = _mm256_fmadd_ps(_mm256_loadu_ps(a + p), load8(bj + p), s);
    float t = sum8(s);
    for (std::int64_t p = whole; p < k; ++p) t += a[p] * half_to_float(bj[p]);
    c[j] = alpha * t;
  }
}

// Up to 64 columns of C stay in registers while every row of B passes.
NALFOR_F16C void row_times_columns_f16c(std::int64_t n, std::int64_t k, const float* a, const std::uint16_t* b,
                                        std::int64_t ldb, float* c) {
  std::int64_t j = 0;
  for (; j + 32 <= n; j += 32) {
    __m256 s0 = _mm256_setzero_ps(), s1 = _mm256_setzero_ps(), s2 = _mm256_setzero_ps(), s3 = _mm256_setzero_ps();
    const std::uint16_t* bp = b + j;
    for (std::int64_t p = 0; p < k; ++p, bp += ldb) {
      const __m256 av = _mm256_broadcast_ss(a + p);
      s0 = _mm256_fmadd_ps(av, load8(bp), s0);
      s1 = _mm256_fmadd_ps(av, load8(bp + 8), s1);
      s2 = _mm256_fmadd_ps(av, load8(bp + 16), s2);
      s3 = _mm256_fmadd_ps(av, load8(bp + 24), s3);
    }
    _mm256_storeu_ps(c + j, s0);
    _mm256_storeu_ps(c + j + 8, s1);
    _mm256_storeu_ps(c + j + 16, s2);
    _mm256_storeu_ps(c + j + 24, s3);
  }
  for (; j + 8 <= n; j += 8) {
    __m256 s = _mm256_setzero_ps();
    for (std::int64_t p = 0; p < k; ++p) s = _mm256_fmadd_ps(_mm256_broadcast_ss(a + p), load8(b + p * ldb + j), s);
    _mm256_storeu_ps(c + j, s);
  }
  if (j < n) row_times_columns_plain(n - j, k, a, b + j, ldb, c + j);
}

NALFOR_F16C void widen_block_f16c(const std::uint16_t* b, std::int64_t ldb, std::int64_t rows, std::int64_t cols,
                                  float* out) {
  for (std::int64_t r = 0; r < rows; ++r) {
    const std::uint16_t* src = b + r * ldb;
    float* dst = out + r * cols;
    std::int64_t c = 0;
    for (; c + 8 <= cols; c += 8) _mm256_storeu_ps(dst + c, load8(src + c));
    for (; c < cols; ++c) dst[c] = half_to_float(src[c]);
  }
}

bool by_f16c() { return cpu::has_f16c(); }

#else

bool by_f16c() { return false; }

#endif

}  // namespace

// Round to nearest even on the bits: the mantissa's dropped 13 bits decide,
// and a carry out of the mantissa moves the exponent on (up to infinity).
std::uint16_t narrow_one(float x) {
  const std::uint32_t bits = std::bit_cast<std::uint32_t>(x);
  const std::uint32_t sign = (bits >> 16) & 0x8000u;
  const std::uint32_t magnitude = bits & 0x7fffffffu;
  if (magnitude > 0x7f800000u) return static_cast<std::uint16_t>(sign | 0x7e00u);   // NaN
  if (magnitude >= 0x47800000u) return static_cast<std::uint16_t>(sign | 0x7c00u);  // 2^16 and up: infinity
  if (magnitude < 0x38800000u) {
    // Below 2^-14: a subnormal half, magnitude * 2^24 rounded to an integer.
    // Adding 0.5 (whose last mantissa bit weighs 2^-24) rounds it in the
    // float unit, half to even.
    const float shifted = std::bit_cast<float>(magnitude) + 0.5f;
    return static_cast<std::uint16_t>(sign | (std::bit_cast<std::uint32_t>(shifted) - 0x3f000000u));
  }
  const std::uint32_t odd = (magnitude >> 13) & 1u;
  const std::uint32_t rebiased = magnitude - (112u << 23) + 0xfffu + odd;
  return static_cast<std::uint16_t>(sign | (rebiased >> 13));
}

void narrow(const float* x, std::int64_t n, std::uint16_t* out) {
#if NALFOR_HALF_X86
  if (by_f16c()) return narrow_f16c(x, n, out);
#endif
  narrow_plain(x, n, out);
}

void row_times_rows(std::int64_t n, std::int64_t k, float alpha, const float* a, const std::uint16_t* b,
                    std::int64_t ldb, float* c) {
#if NALFOR_HALF_X86
  if (by_f16c()) return row_times_rows_f16c(n, k, alpha, a, b, ldb, c);
#endif
  row_times_rows_plain(n, k, alpha, a, b, ldb, c);
}

void row_times_columns(std::int64_t n, std::int64_t k, const float* a, const std::uint16_t* b, std::int64_t ldb,
                       float* c) {
#if NALFOR_HALF_X86
  if (by_f16c()) return row_times_columns_f16c(n, k, a, b, ldb, c);
#endif
  row_times_columns_plain(n, k, a, b, ldb, c);
}

void widen_block(const std::uint16_t* b, std::int64_t ldb, std::int64_t rows, std::int64_t cols, float* out) {
#if NALFOR_HALF_X86
  if (by_f16c()) return widen_block_f16c(b, ldb, rows, cols, out);
#endif
  widen_block_plain(b, ldb, rows, cols, out);
}

}  // namespace nalfor::whisper::half
