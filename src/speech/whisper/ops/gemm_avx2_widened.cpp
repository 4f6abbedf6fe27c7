// The exact int8 product of many rows (an encoder's products) for AVX2
// without VNNI: blocks of both operands widened to int16, multiplied in
// pairs and summed into int32 by one instruction (madd), which cannot
// saturate on int8 values. The byte-wise signed tiles spend a sign
// adjustment and two multiplies on every 32 products, this form one multiply
// on every 16; the widening costs little, as each block of B serves every
// row of A, and A's rows are widened four at a time as they come.
#include "speech/whisper/ops/gemm_avx2.h"

#if defined(__x86_64__) || defined(_M_X64)

#include <immintrin.h>

#include <algorithm>

#include "speech/whisper/ops/target_attributes.h"
#include "speech/whisper/ops/unroll.h"

namespace nalfor::whisper::gemm::avx2 {

namespace {

// A block of B's rows, widened, fills 128 KiB, which stays in the second-level
// cache while every row of A passes over it; KC steps of k at most, so that
// a long k still leaves a band of several tiles' columns.
constexpr std::int64_t BLOCK_VALUES = std::int64_t{64} << 10;
constexpr std::int64_t KC = 1536;
// Tiles of four rows by two columns: eight accumulators, two of B's vectors,
// a row of A and a product, within the sixteen registers.
constexpr int ROWS = 4, COLUMNS = 2;
constexpr std::int64_t STEP = 16;  // int16 values per vector

#if defined(__GNUC__) || defined(__clang__)
// GCC adds into a vector-extension value in place; the same sum through the
// intrinsic costs a register copy per accumulator and step. And it would
// rather fold a row of A into every multiply that uses it, loading it once
// per column: twice the loads, the limit where there are two load ports.
// The empty asm keeps the loaded row in a register.
typedef int Sums __attribute__((vector_size(32)));
NALFOR_AVX2 inline void accumulate(Sums& s, __m256i x) { s += (Sums)x; }
NALFOR_AVX2 inline __m256i vector_of(Sums s) { return (__m256i)s; }
#define NALFOR_IN_REGISTER(v) __asm__("" : "+x"(v))
#else
using Sums = __m256i;
inline void accumulate(Sums& s, __m256i x) { s = _mm256_add_epi32(s, x); }
inline __m256i vector_of(Sums s) { return s; }
#define NALFOR_IN_REGISTER(v)
#endif

// On the calling thread's stack, as the other kernels' packed blocks are.
struct WideSpace {
  alignas(64) std::int16_t b[BLOCK_VALUES];
  alignas(64) std::int16_t a[ROWS * KC];
};

// `rows` rows of `kc` bytes (row r at src + r * ld) as int16 rows of `kp`
// values at dst, zero past kc, so that the tiles need no remainder.
NALFOR_AVX2 void widen_rows(const std::int8_t* src, std::int64_t ld, std::int64_t rows, std::int64_t kc,
                            std::int64_t kp, std::int16_t* dst) {
  for (std::int64_t r = 0; r < rows; ++r) {
    const std::int8_t* s = src + r * ld;
    std::int16_t* d = dst + r * kp;
    std::int64_t p = 0;
    for (; p + STEP <= kc; p += STEP) {
      const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + p));
      _mm256_store_si256(reinterpret_cast<__m256i*>(d + p), _mm256_cvtepi8_epi16(bytes));
    }
    for (; p < kc; ++p) d[p] = s[p];
    for (; p < kp; ++p) d[p] = 0;
  }
}

// The sums of the lanes of eight vectors, in one vector: v[t]'s in lane t.
NALFOR_AVX2 inline __m256i lane_sums(const Sums* s) {
  __m256i v[8];
  for (int t = 0; t < 8; ++t) v[t] = vector_of(s[t]);
  const __m256i v01 = _mm256_hadd_epi32(v[0], v[1]), v23 = _mm256_hadd_epi32(v[2], v[3]);
  const __m256i v45 = _mm256_hadd_epi32(v[4], v[5]), v67 = _mm256_hadd_epi32(v[6], v[7]);
  // Each 128-bit half now holds its own half's sums of v0..v3 and of v4..v7.
  const __m256i low = _mm256_hadd_epi32(v01, v23), high = _mm256_hadd_epi32(v45, v67);
  return _mm256_add_epi32(_mm256_permute2x128_si256(low, high, 0x20), _mm256_permute2x128_si256(low, high, 0x31));
}

// C[R, C] (row stride ldc) set, or added to, the products of R widened rows
// of A with C widened rows of B, all rows `kp` long.
template <int R, int C>
NALFOR_AVX2 void wide_tile(std::int64_t kp, const std::int16_t* a, const std::int16_t* b, std::int32_t* c,
                           std::int64_t ldc, bool add) {
  static_assert(R * C <= 8, "the sums gather eight accumulators at most");
  Sums acc[8] = {};
  for (std::int64_t p = 0; p < kp; p += STEP) {
    __m256i bv[C];
    NALFOR_UNROLL for (int j = 0; j < C; ++j) bv[j] =
        _mm256_load_si256(reinterpret_cast<const __m256i*>(b + j * kp + p));
    NALFOR_UNROLL for (int i = 0; i < R; ++i) {
      __m256i av = _mm256_load_si256(reinterpret_cast<const __m256i*>(a + i * kp + p));
      NALFOR_IN_REGISTER(av);
      NALFOR_UNROLL for (int j = 0; j < C; ++j) accumulate(acc[i * C + j], _mm256_madd_epi16(av, bv[j]));
    }
  }
  alignas(32) std::int32_t sums[8];
  _mm256_store_si256(reinterpret_cast<__m256i*>(sums), lane_sums(acc));
  for (int i = 0; i < R; ++i) {
    for (int j = 0; j < C; ++j) c[i * ldc + j] = (add ? c[i * ldc + j] : 0) + sums[i * C + j];
  }
}

template <int R>
void row_tiles(std::int64_t cols, std::int64_t kp, const std::int16_t* a, const std::int16_t* b, std::int32_t* c,
               std::int64_t ldc, bool add) {
  std::int64_t j = 0;
  for (; j + COLUMNS <= cols; j += COLUMNS) wide_tile<R, COLUMNS>(kp, a, b + j * kp, c + j, ldc, add);
  for (; j < cols; ++j) wide_tile<R, 1>(kp, a, b + j * kp, c + j, ldc, add);
}

}  // namespace

void gemm_s8s8_widened(std::int64_t m, std::int64_t n, std::int64_t k, const std::int8_t* a, std::int64_t lda,
                       const std::int8_t* b, std::int64_t ldb, std::int32_t* c, std::int64_t ldc) {
  if (m <= 0 || n <= 0) return;
  if (k <= 0) {
    for (std::int64_t i = 0; i < m; ++i) std::fill_n(c + i * ldc, n, 0);
    return;
  }
  WideSpace space;
  for (std::int64_t p0 = 0; p0 < k; p0 += KC) {
    const std::int64_t kc = std::min(KC, k - p0);
    const std::int64_t kp = (kc + STEP - 1) / STEP * STEP;
    const std::int64_t band = std::max<std::int64_t>(COLUMNS, BLOCK_VALUES / kp / COLUMNS * COLUMNS);
    const bool add = p0 > 0;
    for (std::int64_t j0 = 0; j0 < n; j0 += band) {
      const std::int64_t cols = std::min(band, n - j0);
      widen_rows(b + j0 * ldb + p0, ldb, cols, kc, kp, space.b);
      for (std::int64_t i = 0; i < m; i += ROWS) {
        const std::int64_t rows = std::min<std::int64_t>(ROWS, m - i);
        widen_rows(a + i * lda + p0, lda, rows, kc, kp, space.a);
        std::int32_t* ct = c + i * ldc + j0;
        switch (rows) {
          case 4:
            row_tiles<4>(cols, kp, space.a, space.b, ct, ldc, add);
            break;
          case 3:
            row_tiles<3>(cols, kp, space.a, space.b, ct, ldc, add);
            break;
          case 2:
            row_tiles<2>(cols, kp, space.a, space.b, ct, ldc, add);
            break;
          default:
            row_tiles<1>(cols, kp, space.a, space.b, ct, ldc, add);
            break;
        }
      }
    }
  }
}

}  // namespace nalfor::whisper::gemm::avx2

#endif
