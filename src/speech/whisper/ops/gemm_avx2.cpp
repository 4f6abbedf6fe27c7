// Float and int8 products for AVX2 + FMA (and AVX-VNNI), each function under
// its own target attribute (target_attributes.h says why).
#include "speech/whisper/ops/gemm_avx2.h"

#if defined(__x86_64__) || defined(_M_X64)

#include <immintrin.h>

#include <algorithm>
#include <vector>

#include "speech/whisper/ops/prefetch_rows.h"
#include "speech/whisper/ops/target_attributes.h"
#include "speech/whisper/ops/unroll.h"

namespace nalfor::whisper::gemm::avx2 {

namespace {

// Float: C is computed in tiles of MR x NR from packed panels of op(A)
// (MR rows, KC deep) and op(B) (KC deep, NR wide, NC columns at a time), so
// that the tile's twelve accumulators stay in registers and the panels in
// the first two cache levels.
constexpr std::int64_t MR = 6, NR = 16, KC = 256, NC = 128;

// The packed panels live on the calling thread's stack (KC * NC floats is
// 128 KiB): products run on every thread of the pool at once, and
// thread-local buffers with destructors are not safe at thread exit on every
// toolchain (MinGW's).
struct PackSpace {
  alignas(64) float a[MR * KC];
  alignas(64) float b[KC * NC];
};

// op(A) transposed is packed as [k][MR]; plain op(A) is read in place.
void pack_a_transposed(const float* a, std::int64_t lda, std::int64_t i0, std::int64_t rows, std::int64_t p0,
                       std::int64_t kc, float* dst) {
  for (std::int64_t p = 0; p < kc; ++p) {
    const float* src = a + (p0 + p) * lda + i0;
    float* d = dst + p * MR;
    std::int64_t r = 0;
    for (; r < rows; ++r) d[r] = src[r];
    for (; r < MR; ++r) d[r] = 0.0f;
  }
}

// Eight rows of eight floats from `src` (row i at src + i * ld), transposed:
// value t of every row stored at dst + t * step. Packing B goes through this
// rather than gathering a column's values one by one.
NALFOR_AVX2 void transpose_block(const float* src, std::int64_t ld, float* dst, std::int64_t step) {
  __m256 r[8], t[8], u[8];
  for (int i = 0; i < 8; ++i) r[i] = _mm256_loadu_ps(src + i * ld);
  for (int i = 0; i < 8; i += 2) {
    t[i] = _mm256_unpacklo_ps(r[i], r[i + 1]);
    t[i + 1] = _mm256_unpackhi_ps(r[i], r[i + 1]);
  }
  // u[4g + c], lane L: value 4L + c of rows 4g .. 4g + 3.
  for (int g = 0; g < 8; g += 4) {
    u[g] = _mm256_shuffle_ps(t[g], t[g + 2], 0x44);
    u[g + 1] = _mm256_shuffle_ps(t[g], t[g + 2], 0xee);
    u[g + 2] = _mm256_shuffle_ps(t[g + 1], t[g + 3], 0x44);
    u[g + 3] = _mm256_shuffle_ps(t[g + 1], t[g + 3], 0xee);
  }
  for (int c = 0; c < 4; ++c) {
    _mm256_storeu_ps(dst + c * step, _mm256_permute2f128_ps(u[c], u[4 + c], 0x20));
    _mm256_storeu_ps(dst + (4 + c) * step, _mm256_permute2f128_ps(u[c], u[4 + c], 0x31));
  }
}

// op(B) as panels of NR columns, [k][NR] each, the last one padded with zeros.
void pack_b(bool trans, const float* b, std::int64_t ldb, std::int64_t j0, std::int64_t cols, std::int64_t p0,
            std::int64_t kc, float* dst) {
  const std::int64_t panels = (cols + NR - 1) / NR;
  for (std::int64_t q = 0; q < panels; ++q) {
    float* panel = dst + q * kc * NR;
    const std::int64_t width = std::min(NR, cols - q * NR);
    const std::int64_t j = j0 + q * NR;
    if (width < NR) std::fill(panel, panel + kc * NR, 0.0f);
    if (trans) {  // op(B)[p, j] = B[j, p]: rows of B become columns of the panel
      // Blocks of 8 columns by 8 steps of k at once, the rest one by one.
      const std::int64_t width8 = width - width % 8, kc8 = kc - kc % 8;
      for (std::int64_t l = 0; l < width8; l += 8) {
        const float* src = b + (j + l) * ldb + p0;
        for (std::int64_t p = 0; p < kc8; p += 8) transpose_block(src + p, ldb, panel + p * NR + l, NR);
        for (std::int64_t i = 0; i < 8; ++i) {
          for (std::int64_t p = kc8; p < kc; ++p) panel[p * NR + l + i] = src[i * ldb + p];
        }
      }
      for (std::int64_t l = width8; l < width; ++l) {
        const float* src = b + (j + l) * ldb + p0;
        for (std::int64_t p = 0; p < kc; ++p) panel[p * NR + l] = src[p];
      }
    } else if (width == NR) {
      for (std::int64_t p = 0; p < kc; ++p) std::copy_n(b + (p0 + p) * ldb + j, NR, panel + p * NR);
    } else {
      for (std::int64_t p = 0; p < kc; ++p) std::copy_n(b + (p0 + p) * ldb + j, width, panel + p * NR);
    }
  }
}

// How a tile's results meet C: C = alpha * T (OVERWRITE, C not read),
// C = alpha * T + beta * C (SCALE), or C += alpha * T (ADD, later blocks of k).
enum class Update { OVERWRITE, SCALE, ADD };
struct TileOut {
  float* c;  // a whole tile of C, or null: the results go to `tile` instead
  std::int64_t ldc;
  float alpha, beta;
  Update mode;
  float* tile;  // [MR][NR]
};

// The tile's six rows of op(A) start at row[0..5] and step by `step` along k.
NALFOR_AVX2 void tile_6x16(std::int64_t kc, const float* const* row, std::int64_t step, const float* bp,
                           const TileOut& out) {
  const float *a0 = row[0], *a1 = row[1], *a2 = row[2], *a3 = row[3], *a4 = row[4], *a5 = row[5];
  __m256 c00 = _mm256_setzero_ps(), c01 = _mm256_setzero_ps(), c10 = _mm256_setzero_ps(), c11 = _mm256_setzero_ps();
  __m256 c20 = _mm256_setzero_ps(), c21 = _mm256_setzero_ps(), c30 = _mm256_setzero_ps(), c31 = _mm256_setzero_ps();
  __m256 c40 = _mm256_setzero_ps(), c41 = _mm256_setzero_ps(), c50 = _mm256_setzero_ps(), c51 = _mm256_setzero_ps();
  for (std::int64_t p = 0; p < kc; ++p) {
    const __m256 b0 = _mm256_loadu_ps(bp), b1 = _mm256_loadu_ps(bp + 8);
    __m256 a = _mm256_broadcast_ss(a0);
    c00 = _mm256_fmadd_ps(a, b0, c00);
    c01 = _mm256_fmadd_ps(a, b1, c01);
    a = _mm256_broadcast_ss(a1);
    c10 = _mm256_fmadd_ps(a, b0, c10);
    c11 = _mm256_fmadd_ps(a, b1, c11);
    a = _mm256_broadcast_ss(a2);
    c20 = _mm256_fmadd_ps(a, b0, c20);
    c21 = _mm256_fmadd_ps(a, b1, c21);
    a = _mm256_broadcast_ss(a3);
    c30 = _mm256_fmadd_ps(a, b0, c30);
    c31 = _mm256_fmadd_ps(a, b1, c31);
    a = _mm256_broadcast_ss(a4);
    c40 = _mm256_fmadd_ps(a, b0, c40);
    c41 = _mm256_fmadd_ps(a, b1, c41);
    a = _mm256_broadcast_ss(a5);
    c50 = _mm256_fmadd_ps(a, b0, c50);
    c51 = _mm256_fmadd_ps(a, b1, c51);
    a0 += step;
    a1 += step;
    a2 += step;
    a3 += step;
    a4 += step;
    a5 += step;
    bp += NR;
  }
  if (out.c) {  // a whole tile: straight into C
    const __m256 alpha = _mm256_set1_ps(out.alpha), beta = _mm256_set1_ps(out.beta);
    auto put = [&](float* dst, __m256 v) NALFOR_AVX2 {
      v = _mm256_mul_ps(alpha, v);
      if (out.mode == Update::ADD) {
        v = _mm256_add_ps(v, _mm256_loadu_ps(dst));
      } else if (out.mode == Update::SCALE) {
        v = _mm256_fmadd_ps(beta, _mm256_loadu_ps(dst), v);
      }
      _mm256_storeu_ps(dst, v);
    };
    float* c = out.c;
    const std::int64_t ldc = out.ldc;
    put(c, c00);
    put(c + 8, c01);
    put(c + ldc, c10);
    put(c + ldc + 8, c11);
    put(c + 2 * ldc, c20);
    put(c + 2 * ldc + 8, c21);
    put(c + 3 * ldc, c30);
    put(c + 3 * ldc + 8, c31);
    put(c + 4 * ldc, c40);
    put(c + 4 * ldc + 8, c41);
    put(c + 5 * ldc, c50);
    put(c + 5 * ldc + 8, c51);
    return;
  }
  float* tile = out.tile;
  _mm256_storeu_ps(tile + 0, c00);
  _mm256_storeu_ps(tile + 8, c01);
  _mm256_storeu_ps(tile + 16, c10);
  _mm256_storeu_ps(tile + 24, c11);
  _mm256_storeu_ps(tile + 32, c20);
  _mm256_storeu_ps(tile + 40, c21);
  _mm256_storeu_ps(tile + 48, c30);
  _mm256_storeu_ps(tile + 56, c31);
  _mm256_storeu_ps(tile + 64, c40);
  _mm256_storeu_ps(tile + 72, c41);
  _mm256_storeu_ps(tile + 80, c50);
  _mm256_storeu_ps(tile + 88, c51);
}

// C tile (rows x cols of it) from the accumulated tile: the first block of k
// applies beta (not reading C when it is 0), later blocks add.
void store_tile(const float* tile, std::int64_t rows, std::int64_t cols, float alpha, float beta, bool first, float* c,
                std::int64_t ldc) {
  for (std::int64_t r = 0; r < rows; ++r) {
    float* cr = c + r * ldc;
    const float* t = tile + r * NR;
    for (std::int64_t l = 0; l < cols; ++l) {
      const float v = alpha * t[l];
      if (!first) {
        cr[l] += v;
      } else if (beta == 0.0f) {
        cr[l] = v;
      } else {
        cr[l] = v + beta * cr[l];
      }
    }
  }
}

// A few rows (the decoder's one token, a handful of beams) are not worth
// packing for: each row of C is computed straight from B.
NALFOR_AVX2 inline float horizontal_sum(__m256 v) {
  __m128 s = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  s = _mm_add_ps(s, _mm_movehl_ps(s, s));
  s = _mm_add_ss(s, _mm_movehdup_ps(s));
  return _mm_cvtss_f32(s);
}

inline float updated(float sum, float alpha, float beta, const float* c) {
  return beta == 0.0f ? alpha * sum : alpha * sum + beta * *c;
}

// c[j] = alpha * sum_p a[p] * B[j, p] + beta * c[j]: dot products with rows of B.
NALFOR_AVX2 void row_times_rows(std::int64_t n, std::int64_t k, float alpha, const float* a, const float* b,
                                std::int64_t ldb, float beta, float* c) {
  const std::int64_t whole = k - k % 8;
  std::int64_t j = 0;
  for (; j + 4 <= n; j += 4) {
    const float *b0 = b + j * ldb, *b1 = b0 + ldb, *b2 = b1 + ldb, *b3 = b2 + ldb;
    __m256 s0 = _mm256_setzero_ps(), s1 = _mm256_setzero_ps(), s2 = _mm256_setzero_ps(), s3 = _mm256_setzero_ps();
    for (std::int64_t p = 0; p < whole; p += 8) {
      const __m256 av = _mm256_loadu_ps(a + p);
      s0 = _mm256_fmadd_ps(av, _mm256_loadu_ps(b0 + p), s0);
      s1 = _mm256_fmadd_ps(av, _mm256_loadu_ps(b1 + p), s1);
      s2 = _mm256_fmadd_ps(av, _mm256_loadu_ps(b2 + p), s2);
      s3 = _mm256_fmadd_ps(av, _mm256_loadu_ps(b3 + p), s3);
    }
    float t[4] = {horizontal_sum(s0), horizontal_sum(s1), horizontal_sum(s2), horizontal_sum(s3)};
    for (std::int64_t p = whole; p < k; ++p) {
      t[0] += a[p] * b0[p];
      t[1] += a[p] * b1[p];
      t[2] += a[p] * b2[p];
      t[3] += a[p] * b3[p];
    }
    for (int r = 0; r < 4; ++r) c[j + r] = updated(t[r], alpha, beta, c + j + r);
  }
  for (; j < n; ++j) {
    const float* bj = b + j * ldb;
    __m256 s0 = _mm256_setzero_ps();
    for (std::int64_t p = 0; p < whole; p += 8)
      s0 = _mm256_fmadd_ps(_mm256_loadu_ps(a + p), _mm256_loadu_ps(bj + p), s0);
    float t = horizontal_sum(s0);
    for (std::int64_t p = whole; p < k; ++p) t += a[p] * bj[p];
    c[j] = updated(t, alpha, beta, c + j);
  }
}

// c[j] = alpha * sum_p a[p] * B[p, j] + beta * c[j]: rows of B scaled and added.
NALFOR_AVX2 void row_times_columns(std::int64_t n, std::int64_t k, float alpha, const float* a, const float* b,
                                   std::int64_t ldb, float beta, float* c) {
  std::int64_t j = 0;
  for (; j + 32 <= n; j += 32) {
    __m256 s0 = _mm256_setzero_ps(), s1 = _mm256_setzero_ps(), s2 = _mm256_setzero_ps(), s3 = _mm256_setzero_ps();
    const float* bp = b + j;
    for (std::int64_t p = 0; p < k; ++p, bp += ldb) {
      const __m256 av = _mm256_broadcast_ss(a + p);
      s0 = _mm256_fmadd_ps(av, _mm256_loadu_ps(bp), s0);
      s1 = _mm256_fmadd_ps(av, _mm256_loadu_ps(bp + 8), s1);
      s2 = _mm256_fmadd_ps(av, _mm256_loadu_ps(bp + 16), s2);
      s3 = _mm256_fmadd_ps(av, _mm256_loadu_ps(bp + 24), s3);
    }
    float t[32];
    _mm256_storeu_ps(t, s0);
    _mm256_storeu_ps(t + 8, s1);
    _mm256_storeu_ps(t + 16, s2);
    _mm256_storeu_ps(t + 24, s3);
    for (int l = 0; l < 32; ++l) c[j + l] = updated(t[l], alpha, beta, c + j + l);
  }
  for (; j + 8 <= n; j += 8) {
    __m256 s0 = _mm256_setzero_ps();
    for (std::int64_t p = 0; p < k; ++p)
      s0 = _mm256_fmadd_ps(_mm256_broadcast_ss(a + p), _mm256_loadu_ps(b + p * ldb + j), s0);
    float t[8];
    _mm256_storeu_ps(t, s0);
    for (int l = 0; l < 8; ++l) c[j + l] = updated(t[l], alpha, beta, c + j + l);
  }
  for (; j < n; ++j) {
    float t = 0.0f;
    for (std::int64_t p = 0; p < k; ++p) t += a[p] * b[p * ldb + j];
    c[j] = updated(t, alpha, beta, c + j);
  }
}

// Int8: dot products of R rows of A with C rows of B, 32 bytes at a time.
// With |a| <= 127, maddubs(|b|, a * sign(b)) gives pairs of exact products
// whose sums (at most 2 * 128 * 127) fit in int16.
NALFOR_AVX2 inline std::int32_t horizontal_sum(__m256i v) {
  __m128i s = _mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0x4e));
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0xb1));
  return _mm_cvtsi128_si32(s);
}

template <int R, int C>
NALFOR_AVX2 void dot_tile(std::int64_t k, const std::int8_t* a, std::int64_t lda, const std::int8_t* b,
                          std::int64_t ldb, std::int32_t* c, std::int64_t ldc) {
  __m256i acc[R][C];
  NALFOR_UNROLL for (int i = 0; i < R; ++i) {
    NALFOR_UNROLL for (int j = 0; j < C; ++j) acc[i][j] = _mm256_setzero_si256();
  }
  const __m256i ones = _mm256_set1_epi16(1);
  const std::int64_t whole = k - k % 32;
  for (std::int64_t p = 0; p < whole; p += 32) {
    __m256i bv[C], bu[C];
    NALFOR_UNROLL for (int j = 0; j < C; ++j) {
      bv[j] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + j * ldb + p));
      bu[j] = _mm256_abs_epi8(bv[j]);
    }
    if ((p & 63) == 0) prefetch_rows_ahead<C>(b, ldb, p);
    NALFOR_UNROLL for (int i = 0; i < R; ++i) {
      const __m256i av = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + i * lda + p));
      NALFOR_UNROLL for (int j = 0; j < C; ++j) {
        const __m256i pairs = _mm256_maddubs_epi16(bu[j], _mm256_sign_epi8(av, bv[j]));
        acc[i][j] = _mm256_add_epi32(acc[i][j], _mm256_madd_epi16(pairs, ones));
      }
    }
  }
  for (int i = 0; i < R; ++i) {
    for (int j = 0; j < C; ++j) {
      std::int32_t s = horizontal_sum(acc[i][j]);
      for (std::int64_t p = whole; p < k; ++p) s += a[i * lda + p] * static_cast<std::int32_t>(b[j * ldb + p]);
      c[i * ldc + j] = s;
    }
  }
}

// With AVX-VNNI, unsigned activations (a + 128) go straight into its
// multiply-pair-and-add instruction, which accumulates in int32 and cannot
// saturate; col_offset takes the 128 back out.
template <int R, int C>
NALFOR_AVX_VNNI void dot_tile_vnni(std::int64_t k, const std::uint8_t* a, std::int64_t lda, const std::int8_t* b,
                                   std::int64_t ldb, const std::int32_t* col_offset, std::int32_t* c,
                                   std::int64_t ldc) {
  __m256i acc[R][C];
  NALFOR_UNROLL for (int i = 0; i < R; ++i) {
    NALFOR_UNROLL for (int j = 0; j < C; ++j) acc[i][j] = _mm256_setzero_si256();
  }
  const std::int64_t whole = k - k % 32;
  for (std::int64_t p = 0; p < whole; p += 32) {
    __m256i bv[C];
    NALFOR_UNROLL for (int j = 0; j < C; ++j) bv[j] =
        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + j * ldb + p));
    if ((p & 63) == 0) prefetch_rows_ahead<C>(b, ldb, p);
    NALFOR_UNROLL for (int i = 0; i < R; ++i) {
      const __m256i av = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + i * lda + p));
      NALFOR_UNROLL for (int j = 0; j < C; ++j) acc[i][j] = _mm256_dpbusd_avx_epi32(acc[i][j], av, bv[j]);
    }
  }
  for (int i = 0; i < R; ++i) {
    for (int j = 0; j < C; ++j) {
      std::int32_t s = horizontal_sum(acc[i][j]);
      for (std::int64_t p = whole; p < k; ++p) s += a[i * lda + p] * static_cast<std::int32_t>(b[j * ldb + p]);
      c[i * ldc + j] = s + col_offset[j];
    }
  }
}

// R rows (2 to 7: a beam's sequences) in one pass over B, every row's tile
// at once and as many columns as the registers hold, so that B is read once
// however many sequences there are.
template <int R, class A, class Tile>
void rows_in_one_pass(std::int64_t n, std::int64_t k, const A* a, std::int64_t lda, const std::int8_t* b,
                      std::int64_t ldb, std::int32_t* c, std::int64_t ldc, const Tile& tile) {
  constexpr int WIDE = Tile::template columns<R>();
  std::int64_t j = 0;
  for (; j + WIDE <= n; j += WIDE) tile.template run<R, WIDE>(k, a, lda, b + j * ldb, ldb, c + j, ldc, j);
  for (; j < n; ++j) tile.template run<R, 1>(k, a, lda, b + j * ldb, ldb, c + j, ldc, j);
}

template <class A, class Tile>
bool few_rows_in_one_pass(std::int64_t m, std::int64_t n, std::int64_t k, const A* a, std::int64_t lda,
                          const std::int8_t* b, std::int64_t ldb, std::int32_t* c, std::int64_t ldc, const Tile& tile) {
  switch (m) {
    case 2:
      rows_in_one_pass<2>(n, k, a, lda, b, ldb, c, ldc, tile);
      return true;
    case 3:
      rows_in_one_pass<3>(n, k, a, lda, b, ldb, c, ldc, tile);
      return true;
    case 4:
      rows_in_one_pass<4>(n, k, a, lda, b, ldb, c, ldc, tile);
      return true;
    case 5:
      rows_in_one_pass<5>(n, k, a, lda, b, ldb, c, ldc, tile);
      return true;
    case 6:
      rows_in_one_pass<6>(n, k, a, lda, b, ldb, c, ldc, tile);
      return true;
    case 7:
      rows_in_one_pass<7>(n, k, a, lda, b, ldb, c, ldc, tile);
      return true;
    default:
      return false;
  }
}

// Tiles of Tile::ROWS x Tile::COLUMNS (and the remainders) over column bands
// whose rows of B stay in the second-level cache while every row of A passes
// over them.
template <class A, class Tile>
void over_tiles(std::int64_t m, std::int64_t n, std::int64_t k, const A* a, std::int64_t lda, const std::int8_t* b,
                std::int64_t ldb, std::int32_t* c, std::int64_t ldc, const Tile& tile) {
  if (few_rows_in_one_pass(m, n, k, a, lda, b, ldb, c, ldc, tile)) return;
  constexpr int R = Tile::ROWS, C = Tile::COLUMNS;
  const std::int64_t band = std::max<std::int64_t>(C, (std::int64_t{192} << 10) / std::max<std::int64_t>(1, k) / C * C);
  for (std::int64_t j0 = 0; j0 < n; j0 += band) {
    const std::int64_t j1 = std::min(n, j0 + band);
    std::int64_t i = 0;
    for (; i + R <= m; i += R) {
      std::int64_t j = j0;
      for (; j + C <= j1; j += C)
        tile.template run<R, C>(k, a + i * lda, lda, b + j * ldb, ldb, c + i * ldc + j, ldc, j);
      for (; j < j1; ++j) tile.template run<R, 1>(k, a + i * lda, lda, b + j * ldb, ldb, c + i * ldc + j, ldc, j);
    }
    // A lone row (a decoding step) takes four columns at a time: each load of
    // it then feeds four accumulators.
    for (; i < m; ++i) {
      std::int64_t j = j0;
      for (; j + 8 <= j1; j += 8)
        tile.template run<1, 8>(k, a + i * lda, lda, b + j * ldb, ldb, c + i * ldc + j, ldc, j);
      for (; j + 4 <= j1; j += 4)
        tile.template run<1, 4>(k, a + i * lda, lda, b + j * ldb, ldb, c + i * ldc + j, ldc, j);
      for (; j + 2 <= j1; j += 2)
        tile.template run<1, 2>(k, a + i * lda, lda, b + j * ldb, ldb, c + i * ldc + j, ldc, j);
      if (j < j1) tile.template run<1, 1>(k, a + i * lda, lda, b + j * ldb, ldb, c + i * ldc + j, ldc, j);
    }
  }
}

// The tiles' shapes: accumulators, B's vectors, a row of A and (signed) B's
// absolute values and the products' temporaries within the 16 registers.
// ROWS x COLUMNS for many rows; columns<R>() for a pass of R rows.
struct SignedTiles {
  static constexpr int ROWS = 4, COLUMNS = 2;
  template <int R>
  static constexpr int columns() {
    return R <= 3 ? 2 : 1;
  }
  template <int R, int C>
  void run(std::int64_t k, const std::int8_t* a, std::int64_t lda, const std::int8_t* b, std::int64_t ldb,
           std::int32_t* c, std::int64_t ldc, std::int64_t) const {
    dot_tile<R, C>(k, a, lda, b, ldb, c, ldc);
  }
};

// Six rows by two columns: these tiles in the signed form's four by two ran
// at half this rate on a Zen 5 EPYC (100-125 against 190-250 GOP/s, one
// thread).
struct VnniTiles {
  static constexpr int ROWS = 6, COLUMNS = 2;
  const std::int32_t* col_offset;
  template <int R>
  static constexpr int columns() {
    return R == 2 ? 4 : R == 3 ? 3 : R <= 6 ? 2 : 1;
  }
  template <int R, int C>
  void run(std::int64_t k, const std::uint8_t* a, std::int64_t lda, const std::int8_t* b, std::int64_t ldb,
           std::int32_t* c, std::int64_t ldc, std::int64_t j) const {
    dot_tile_vnni<R, C>(k, a, lda, b, ldb, col_offset + j, c, ldc);
  }
};

}  // namespace

bool built() { return true; }

void sgemm_serial(bool trans_a, bool trans_b, std::int64_t m, std::int64_t n, std::int64_t k, float alpha,
                  const float* a, std::int64_t lda, const float* b, std::int64_t ldb, float beta, float* c,
                  std::int64_t ldc) {
  if (m <= 0 || n <= 0) return;
  if (k <= 0) {
    for (std::int64_t i = 0; i < m; ++i) {
      for (std::int64_t j = 0; j < n; ++j) c[i * ldc + j] = beta == 0.0f ? 0.0f : beta * c[i * ldc + j];
    }
    return;
  }
  if (m < MR) {
    std::vector<float> column;
    for (std::int64_t i = 0; i < m; ++i) {
      const float* row = a + i * lda;
      if (trans_a) {  // column i of A, gathered
        column.resize(static_cast<std::size_t>(k));
        for (std::int64_t p = 0; p < k; ++p) column[p] = a[p * lda + i];
        row = column.data();
      }
      if (trans_b) {
        row_times_rows(n, k, alpha, row, b, ldb, beta, c + i * ldc);
      } else {
        row_times_columns(n, k, alpha, row, b, ldb, beta, c + i * ldc);
      }
    }
    return;
  }
  PackSpace space;
  float tile[MR * NR];
  for (std::int64_t j0 = 0; j0 < n; j0 += NC) {
    const std::int64_t nc = std::min(NC, n - j0);
    const std::int64_t panels = (nc + NR - 1) / NR;
    for (std::int64_t p0 = 0; p0 < k; p0 += KC) {
      const std::int64_t kc = std::min(KC, k - p0);
      pack_b(trans_b, b, ldb, j0, nc, p0, kc, space.b);
      for (std::int64_t i0 = 0; i0 < m; i0 += MR) {
        const std::int64_t rows = std::min(MR, m - i0);
        const float* row[MR];
        std::int64_t step = 1;
        if (trans_a) {
          pack_a_transposed(a, lda, i0, rows, p0, kc, space.a);
          for (std::int64_t r = 0; r < MR; ++r) row[r] = space.a + r;
          step = MR;
        } else {
          // Rows past the end repeat the last one; their results are dropped.
          for (std::int64_t r = 0; r < MR; ++r) row[r] = a + (i0 + std::min(r, rows - 1)) * lda + p0;
        }
        const Update mode = p0 > 0 ? Update::ADD : beta == 0.0f ? Update::OVERWRITE : Update::SCALE;
        for (std::int64_t q = 0; q < panels; ++q) {
          const std::int64_t cols = std::min(NR, nc - q * NR);
          float* ct = c + i0 * ldc + j0 + q * NR;
          const bool whole = rows == MR && cols == NR;
          tile_6x16(kc, row, step, space.b + q * kc * NR, {whole ? ct : nullptr, ldc, alpha, beta, mode, tile});
          if (!whole) store_tile(tile, rows, cols, alpha, beta, p0 == 0, ct, ldc);
        }
      }
    }
  }
}

void gemm_s8s8(std::int64_t m, std::int64_t n, std::int64_t k, const std::int8_t* a, std::int64_t lda,
               const std::int8_t* b, std::int64_t ldb, std::int32_t* c, std::int64_t ldc) {
  // Many rows share the cost of widening B; a few (decoding steps, a short
  // prompt) are bound by reading B and take it byte by byte.
  constexpr std::int64_t WIDENED_FROM_ROWS = 16;
  if (m >= WIDENED_FROM_ROWS) return gemm_s8s8_widened(m, n, k, a, lda, b, ldb, c, ldc);
  over_tiles(m, n, k, a, lda, b, ldb, c, ldc, SignedTiles{});
}

void gemm_u8s8_vnni(std::int64_t m, std::int64_t n, std::int64_t k, const std::uint8_t* a, std::int64_t lda,
                    const std::int8_t* b, std::int64_t ldb, const std::int32_t* col_offset, std::int32_t* c,
                    std::int64_t ldc) {
  over_tiles(m, n, k, a, lda, b, ldb, c, ldc, VnniTiles{col_offset});
}

}  // namespace nalfor::whisper::gemm::avx2

#else  // not x86-64: nothing to offer

#include <stdexcept>

namespace nalfor::whisper::gemm::avx2 {

bool built() { return false; }

void sgemm_serial(bool, bool, std::int64_t, std::int64_t, std::int64_t, float, const float*, std::int64_t, const float*,
                  std::int64_t, float, float*, std::int64_t) {
  throw std::logic_error("AVX2 kernels are not in this build");
}

void gemm_s8s8(std::int64_t, std::int64_t, std::int64_t, const std::int8_t*, std::int64_t, const std::int8_t*,
               std::int64_t, std::int32_t*, std::int64_t) {
  throw std::logic_error("AVX2 kernels are not in this build");
}

void gemm_u8s8_vnni(std::int64_t, std::int64_t, std::int64_t, const std::uint8_t*, std::int64_t, const std::int8_t*,
                    std::int64_t, const std::int32_t*, std::int32_t*, std::int64_t) {
  throw std::logic_error("AVX2 kernels are not in this build");
}

}  // namespace nalfor::whisper::gemm::avx2

#endif
