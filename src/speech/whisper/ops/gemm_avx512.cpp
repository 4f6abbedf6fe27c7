// Float and int8 products for AVX-512. As with the AVX2 kernels, each function
// carries its own target attribute rather than the file a compiler flag.
#include "speech/whisper/ops/gemm_avx512.h"

#if defined(__x86_64__) || defined(_M_X64)

#include <immintrin.h>

#include <algorithm>
#include <cstring>

#include "speech/whisper/ops/prefetch_rows.h"
#include "speech/whisper/ops/target_attributes.h"
#include "speech/whisper/ops/unroll.h"

namespace nalfor::whisper::gemm::avx512 {

namespace {

// Both products compute C in tiles of MR rows by NR columns (three vectors of
// sixteen): 24 accumulators in registers, with room left for three vectors of
// B and a broadcast of A. B is packed in panels of NR columns, NC columns and
// KC steps of k at a time: the block stays in the second-level cache while
// every row of A passes over it. Long blocks of k matter more than wide ones:
// each block of k loads and stores all of C once more (a product over 3072
// steps of k in blocks of 128 passed over C 24 times, 5-10 % of its time).
constexpr std::int64_t MR = TILE_ROWS, VECS = 3, NR = 16 * VECS;
constexpr std::int64_t KC = 512, NC = 2 * NR;
// Int8 steps of k are single bytes: four per 32-bit lane.
constexpr std::int64_t KC8 = 1024, NC8 = 3 * NR;

// The packed blocks live on the calling thread's stack (about 210 KiB), as the
// AVX2 kernels' do, for the same reasons.
struct FloatSpace {
  alignas(64) float b[KC * NC];
  alignas(64) float a[KC * MR];
};
struct Int8Space {
  alignas(64) std::int8_t b[KC8 * NC8];
};

// The lanes of vector v that hold one of a panel's first `width` columns.
__mmask16 lane_mask(std::int64_t width, std::int64_t v) {
  const std::int64_t lanes = std::clamp<std::int64_t>(width - 16 * v, 0, 16);
  return static_cast<__mmask16>(lanes == 16 ? 0xffffu : (1u << lanes) - 1u);
}

// ---- Float ----

// Sixteen rows of sixteen 32-bit values, as bits, transposed: out[t] holds
// value t of every row. Unpacking in 32- then 64-bit pairs gathers each
// column's four-row pieces inside 128-bit lanes; two rounds of lane shuffles
// put the pieces in order.
NALFOR_AVX512 void transpose_16x16(const __m512i (&in)[16], __m512i (&out)[16]) {
  constexpr __mmask16 all = 0xffff;
  __m512i t[16], u[16];
  for (int i = 0; i < 16; i += 2) {
    t[i] = _mm512_maskz_unpacklo_epi32(all, in[i], in[i + 1]);
    t[i + 1] = _mm512_maskz_unpackhi_epi32(all, in[i], in[i + 1]);
  }
  // u[4g + c], lane L: value 4L + c of rows 4g .. 4g + 3.
  for (int g = 0; g < 16; g += 4) {
    u[g] = _mm512_maskz_unpacklo_epi64(0xff, t[g], t[g + 2]);
    u[g + 1] = _mm512_maskz_unpackhi_epi64(0xff, t[g], t[g + 2]);
    u[g + 2] = _mm512_maskz_unpacklo_epi64(0xff, t[g + 1], t[g + 3]);
    u[g + 3] = _mm512_maskz_unpackhi_epi64(0xff, t[g + 1], t[g + 3]);
  }
  for (int c = 0; c < 4; ++c) {
    const __m512i even_lo = _mm512_maskz_shuffle_i32x4(all, u[c], u[4 + c], 0x88);
    const __m512i odd_lo = _mm512_maskz_shuffle_i32x4(all, u[c], u[4 + c], 0xdd);
    const __m512i even_hi = _mm512_maskz_shuffle_i32x4(all, u[8 + c], u[12 + c], 0x88);
    const __m512i odd_hi = _mm512_maskz_shuffle_i32x4(all, u[8 + c], u[12 + c], 0xdd);
    out[c] = _mm512_maskz_shuffle_i32x4(all, even_lo, even_hi, 0x88);
    out[8 + c] = _mm512_maskz_shuffle_i32x4(all, even_lo, even_hi, 0xdd);
    out[4 + c] = _mm512_maskz_shuffle_i32x4(all, odd_lo, odd_hi, 0x88);
    out[12 + c] = _mm512_maskz_shuffle_i32x4(all, odd_lo, odd_hi, 0xdd);
  }
}

// Sixteen rows of 64 bytes from `src` (row i at src + i * ld) stored as
// sixteen vectors of one 4-byte piece of every row: piece t at dst + t * step.
// Packing B goes through this: gathering a column's values one by one was
// about a tenth of a product's time.
NALFOR_AVX512 void transpose_block(const void* src, std::int64_t ld, void* dst, std::int64_t step) {
  __m512i in[16], out[16];
  for (int i = 0; i < 16; ++i) in[i] = _mm512_loadu_si512(static_cast<const char*>(src) + i * ld);
  transpose_16x16(in, out);
  for (int t = 0; t < 16; ++t) _mm512_storeu_si512(static_cast<char*>(dst) + t * step, out[t]);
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
      // Blocks of 16 columns by 16 steps of k at once, the rest one by one.
      const std::int64_t width16 = width - width % 16, kc16 = kc - kc % 16;
      for (std::int64_t l = 0; l < width16; l += 16) {
        const float* src = b + (j + l) * ldb + p0;
        for (std::int64_t p = 0; p < kc16; p += 16) {
          transpose_block(src + p, ldb * 4, panel + p * NR + l, NR * 4);
        }
        for (std::int64_t i = 0; i < 16; ++i) {
          for (std::int64_t p = kc16; p < kc; ++p) panel[p * NR + l + i] = src[i * ldb + p];
        }
      }
      for (std::int64_t l = width16; l < width; ++l) {
        const float* src = b + (j + l) * ldb + p0;
        for (std::int64_t p = 0; p < kc; ++p) panel[p * NR + l] = src[p];
      }
    } else {
      for (std::int64_t p = 0; p < kc; ++p) std::copy_n(b + (p0 + p) * ldb + j, width, panel + p * NR);
    }
  }
}

// How a tile's results meet C: C = alpha * T (OVERWRITE, C not read),
// C = alpha * T + beta * C (SCALE), or C += alpha * T (ADD, later blocks of k).
enum class Update { OVERWRITE, SCALE, ADD };
struct FloatOut {
  float* c;
  std::int64_t ldc;
  std::int64_t rows;   // of the tile's rows, the ones C has
  std::int64_t width;  // of the panel's columns, the ones C has
  float alpha, beta;
  Update mode;
};

// The tile's rows of op(A) start at row[0..MR-1] and step by `step` along k.
// V vectors of the panel: a last panel that C fills only in part (attention's
// 64 columns per head leave 16) takes fewer.
template <int V>
NALFOR_AVX512 void float_tile(std::int64_t kc, const float* const* row, std::int64_t step, const float* bp,
                              const FloatOut& out) {
  __m512 acc[MR][V];
  NALFOR_UNROLL for (int r = 0; r < MR; ++r) {
    NALFOR_UNROLL for (int v = 0; v < V; ++v) acc[r][v] = _mm512_setzero_ps();
  }
  const float *a0 = row[0], *a1 = row[1], *a2 = row[2], *a3 = row[3], *a4 = row[4], *a5 = row[5], *a6 = row[6],
              *a7 = row[7];
  for (std::int64_t p = 0, off = 0; p < kc; ++p, off += step, bp += NR) {
    __m512 b[V];
    NALFOR_UNROLL for (int v = 0; v < V; ++v) b[v] = _mm512_loadu_ps(bp + 16 * v);
    const float* rows[MR] = {a0 + off, a1 + off, a2 + off, a3 + off, a4 + off, a5 + off, a6 + off, a7 + off};
    NALFOR_UNROLL for (int r = 0; r < MR; ++r) {
      const __m512 a = _mm512_set1_ps(*rows[r]);
      NALFOR_UNROLL for (int v = 0; v < V; ++v) acc[r][v] = _mm512_fmadd_ps(a, b[v], acc[r][v]);
    }
  }
  const __m512 alpha = _mm512_set1_ps(out.alpha), beta = _mm512_set1_ps(out.beta);
  __mmask16 mask[V];
  NALFOR_UNROLL for (int v = 0; v < V; ++v) mask[v] = lane_mask(out.width, v);
  NALFOR_UNROLL for (int r = 0; r < MR; ++r) {
    if (r >= out.rows) continue;
    float* cr = out.c + r * out.ldc;
    NALFOR_UNROLL for (int v = 0; v < V; ++v) {
      __m512 x = _mm512_mul_ps(alpha, acc[r][v]);
      if (out.mode == Update::ADD) {
        x = _mm512_add_ps(x, _mm512_maskz_loadu_ps(mask[v], cr + 16 * v));
      } else if (out.mode == Update::SCALE) {
        x = _mm512_fmadd_ps(beta, _mm512_maskz_loadu_ps(mask[v], cr + 16 * v), x);
      }
      _mm512_mask_storeu_ps(cr + 16 * v, mask[v], x);
    }
  }
}

void float_tile_for_width(std::int64_t kc, const float* const* row, std::int64_t step, const float* bp,
                          const FloatOut& out) {
  if (out.width > 32) return float_tile<3>(kc, row, step, bp, out);
  if (out.width > 16) return float_tile<2>(kc, row, step, bp, out);
  float_tile<1>(kc, row, step, bp, out);
}

// ---- Int8 ----

// B rows as panels of NR columns, [k / 4][NR][4] each: one vector holds four
// steps of k for sixteen columns, as the dot-product instruction takes them.
// kc is a multiple of four; the last panel is padded with zeros.
void pack_b8(const std::int8_t* b, std::int64_t ldb, std::int64_t j0, std::int64_t cols, std::int64_t p0,
             std::int64_t kc, std::int8_t* dst) {
  const std::int64_t panels = (cols + NR - 1) / NR;
  for (std::int64_t q = 0; q < panels; ++q) {
    std::int8_t* panel = dst + q * kc * NR;
    const std::int64_t width = std::min(NR, cols - q * NR);
    if (width < NR) std::fill(panel, panel + kc * NR, std::int8_t{0});
    // Blocks of 16 columns by 64 steps of k (sixteen pieces of four) at once,
    // the rest a piece at a time.
    const std::int64_t width16 = width - width % 16, kc64 = kc - kc % 64;
    for (std::int64_t l = 0; l < width16; l += 16) {
      const std::int8_t* src = b + (j0 + q * NR + l) * ldb + p0;
      for (std::int64_t g = 0; g < kc64; g += 64) transpose_block(src + g, ldb, panel + g * NR + 4 * l, 4 * NR);
      for (std::int64_t i = 0; i < 16; ++i) {
        for (std::int64_t g = kc64; g < kc; g += 4) std::memcpy(panel + g * NR + 4 * (l + i), src + i * ldb + g, 4);
      }
    }
    for (std::int64_t l = width16; l < width; ++l) {
      const std::int8_t* src = b + (j0 + q * NR + l) * ldb + p0;
      for (std::int64_t g = 0; g < kc; g += 4) std::memcpy(panel + g * NR + 4 * l, src + g, 4);
    }
  }
}

struct Int8Out {
  std::int32_t* c;
  std::int64_t ldc;
  std::int64_t rows, width;
  const std::int32_t* col_offset;  // added by the first block of k; null: none
  bool add;                        // a later block of k: add to C
};

template <int V>
NALFOR_AVX512_VNNI void int8_tile(std::int64_t kc, const std::uint8_t* const* row, const std::int8_t* bp,
                                  const Int8Out& out) {
  __m512i acc[MR][V];
  NALFOR_UNROLL for (int r = 0; r < MR; ++r) {
    NALFOR_UNROLL for (int v = 0; v < V; ++v) acc[r][v] = _mm512_setzero_si512();
  }
  const std::uint8_t *a0 = row[0], *a1 = row[1], *a2 = row[2], *a3 = row[3], *a4 = row[4], *a5 = row[5], *a6 = row[6],
                     *a7 = row[7];
  for (std::int64_t g = 0; g < kc; g += 4, bp += 4 * NR) {
    __m512i b[V];
    NALFOR_UNROLL for (int v = 0; v < V; ++v) b[v] = _mm512_loadu_si512(bp + 64 * v);
    const std::uint8_t* rows[MR] = {a0 + g, a1 + g, a2 + g, a3 + g, a4 + g, a5 + g, a6 + g, a7 + g};
    NALFOR_UNROLL for (int r = 0; r < MR; ++r) {
      std::int32_t four;
      std::memcpy(&four, rows[r], 4);
      const __m512i a = _mm512_set1_epi32(four);
      NALFOR_UNROLL for (int v = 0; v < V; ++v) acc[r][v] = _mm512_dpbusd_epi32(acc[r][v], a, b[v]);
    }
  }
  __mmask16 mask[V];
  __m512i offset[V];
  NALFOR_UNROLL for (int v = 0; v < V; ++v) {
    mask[v] = lane_mask(out.width, v);
    offset[v] = out.col_offset ? _mm512_maskz_loadu_epi32(mask[v], out.col_offset + 16 * v) : _mm512_setzero_si512();
  }
  NALFOR_UNROLL for (int r = 0; r < MR; ++r) {
    if (r >= out.rows) continue;
    std::int32_t* cr = out.c + r * out.ldc;
    NALFOR_UNROLL for (int v = 0; v < V; ++v) {
      const __m512i base = out.add ? _mm512_maskz_loadu_epi32(mask[v], cr + 16 * v) : offset[v];
      _mm512_mask_storeu_epi32(cr + 16 * v, mask[v], _mm512_add_epi32(acc[r][v], base));
    }
  }
}

void int8_tile_for_width(std::int64_t kc, const std::uint8_t* const* row, const std::int8_t* bp, const Int8Out& out) {
  if (out.width > 32) return int8_tile<3>(kc, row, bp, out);
  if (out.width > 16) return int8_tile<2>(kc, row, bp, out);
  int8_tile<1>(kc, row, bp, out);
}

// The sum of the sixteen lanes. The zero-masked forms throughout: GCC 12's
// plain ones (and its _mm512_reduce_add_epi32) warn about their internals.
NALFOR_AVX512 inline std::int32_t horizontal_sum(__m512i v) {
  const __mmask16 all = 0xffff;
  v = _mm512_add_epi32(v, _mm512_maskz_shuffle_i64x2(0xff, v, v, 0x4e));  // halves
  v = _mm512_add_epi32(v, _mm512_maskz_shuffle_i64x2(0xff, v, v, 0xb1));  // quarters
  v = _mm512_add_epi32(v, _mm512_maskz_shuffle_epi32(all, v, _MM_PERM_BADC));
  v = _mm512_add_epi32(v, _mm512_maskz_shuffle_epi32(all, v, _MM_PERM_CDAB));
  return _mm_cvtsi128_si32(_mm512_maskz_extracti32x4_epi32(0xf, v, 0));
}

// A few rows (decoding steps) are not worth packing for: R rows of A against
// C rows of B as dot products, 64 bytes at a time, the tail by masked loads.
template <int R, int C>
NALFOR_AVX512_VNNI void dot_tile(std::int64_t k, const std::uint8_t* a, std::int64_t lda, const std::int8_t* b,
                                 std::int64_t ldb, const std::int32_t* col_offset, std::int32_t* c, std::int64_t ldc) {
  __m512i acc[R][C];
  NALFOR_UNROLL for (int i = 0; i < R; ++i) {
    NALFOR_UNROLL for (int j = 0; j < C; ++j) acc[i][j] = _mm512_setzero_si512();
  }
  const std::int64_t whole = k - k % 64;
  for (std::int64_t p = 0; p < whole; p += 64) {
    __m512i bv[C];
    NALFOR_UNROLL for (int j = 0; j < C; ++j) bv[j] = _mm512_loadu_si512(b + j * ldb + p);
    prefetch_rows_ahead<C>(b, ldb, p);
    NALFOR_UNROLL for (int i = 0; i < R; ++i) {
      const __m512i av = _mm512_loadu_si512(a + i * lda + p);
      NALFOR_UNROLL for (int j = 0; j < C; ++j) acc[i][j] = _mm512_dpbusd_epi32(acc[i][j], av, bv[j]);
    }
  }
  if (whole < k) {  // the tail, zero past the end of each row
    const __mmask64 mk = (__mmask64{1} << (k - whole)) - 1;
    __m512i bv[C];
    NALFOR_UNROLL for (int j = 0; j < C; ++j) bv[j] = _mm512_maskz_loadu_epi8(mk, b + j * ldb + whole);
    NALFOR_UNROLL for (int i = 0; i < R; ++i) {
      const __m512i av = _mm512_maskz_loadu_epi8(mk, a + i * lda + whole);
      NALFOR_UNROLL for (int j = 0; j < C; ++j) acc[i][j] = _mm512_dpbusd_epi32(acc[i][j], av, bv[j]);
    }
  }
  NALFOR_UNROLL for (int i = 0; i < R; ++i) {
    NALFOR_UNROLL for (int j = 0; j < C; ++j) {
      c[i * ldc + j] = horizontal_sum(acc[i][j]) + (col_offset ? col_offset[j] : 0);
    }
  }
}

// Every row at once, so that each row of B is read once. Fewer rows take
// more columns at a time, so that each load of A feeds several accumulators.
template <int R>
void dot_rows(std::int64_t n, std::int64_t k, const std::uint8_t* a, std::int64_t lda, const std::int8_t* b,
              std::int64_t ldb, const std::int32_t* col_offset, std::int32_t* c, std::int64_t ldc) {
  constexpr int WIDE = R == 1 ? 8 : R <= 3 ? 4 : 2;
  std::int64_t j = 0;
  if constexpr (WIDE > 2) {
    for (; j + WIDE <= n; j += WIDE)
      dot_tile<R, WIDE>(k, a, lda, b + j * ldb, ldb, col_offset ? col_offset + j : nullptr, c + j, ldc);
  }
  for (; j + 2 <= n; j += 2)
    dot_tile<R, 2>(k, a, lda, b + j * ldb, ldb, col_offset ? col_offset + j : nullptr, c + j, ldc);
  if (j < n) dot_tile<R, 1>(k, a, lda, b + j * ldb, ldb, col_offset ? col_offset + j : nullptr, c + j, ldc);
}

void few_rows(std::int64_t m, std::int64_t n, std::int64_t k, const std::uint8_t* a, std::int64_t lda,
              const std::int8_t* b, std::int64_t ldb, const std::int32_t* col_offset, std::int32_t* c,
              std::int64_t ldc) {
  static_assert(MR == 8, "few_rows covers every count below the tile's");
  switch (m) {
    case 1:
      return dot_rows<1>(n, k, a, lda, b, ldb, col_offset, c, ldc);
    case 2:
      return dot_rows<2>(n, k, a, lda, b, ldb, col_offset, c, ldc);
    case 3:
      return dot_rows<3>(n, k, a, lda, b, ldb, col_offset, c, ldc);
    case 4:
      return dot_rows<4>(n, k, a, lda, b, ldb, col_offset, c, ldc);
    case 5:
      return dot_rows<5>(n, k, a, lda, b, ldb, col_offset, c, ldc);
    case 6:
      return dot_rows<6>(n, k, a, lda, b, ldb, col_offset, c, ldc);
    default:
      return dot_rows<7>(n, k, a, lda, b, ldb, col_offset, c, ldc);
  }
}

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
  FloatSpace space;
  for (std::int64_t j0 = 0; j0 < n; j0 += NC) {
    const std::int64_t nc = std::min(NC, n - j0);
    const std::int64_t panels = (nc + NR - 1) / NR;
    for (std::int64_t p0 = 0; p0 < k; p0 += KC) {
      const std::int64_t kc = std::min(KC, k - p0);
      pack_b(trans_b, b, ldb, j0, nc, p0, kc, space.b);
      const Update mode = p0 > 0 ? Update::ADD : beta == 0.0f ? Update::OVERWRITE : Update::SCALE;
      for (std::int64_t i0 = 0; i0 < m; i0 += MR) {
        const std::int64_t rows = std::min(MR, m - i0);
        const float* row[MR];
        std::int64_t step = 1;
        if (trans_a) {  // op(A) is A's columns: gathered as [k][MR]
          for (std::int64_t p = 0; p < kc; ++p) {
            const float* src = a + (p0 + p) * lda + i0;
            float* d = space.a + p * MR;
            std::copy_n(src, rows, d);
            std::fill(d + rows, d + MR, 0.0f);
          }
          for (std::int64_t r = 0; r < MR; ++r) row[r] = space.a + r;
          step = MR;
        } else {
          // Rows past the end repeat the last one; their results are dropped.
          for (std::int64_t r = 0; r < MR; ++r) row[r] = a + (i0 + std::min(r, rows - 1)) * lda + p0;
        }
        for (std::int64_t q = 0; q < panels; ++q) {
          const FloatOut out{c + i0 * ldc + j0 + q * NR, ldc, rows, std::min(NR, nc - q * NR), alpha, beta, mode};
          float_tile_for_width(kc, row, step, space.b + q * kc * NR, out);
        }
      }
    }
  }
}

void gemm_u8s8(std::int64_t m, std::int64_t n, std::int64_t k, const std::uint8_t* a, std::int64_t lda,
               const std::int8_t* b, std::int64_t ldb, const std::int32_t* col_offset, std::int32_t* c,
               std::int64_t ldc) {
  if (m <= 0 || n <= 0) return;
  if (m < MR) return few_rows(m, n, k, a, lda, b, ldb, col_offset, c, ldc);
  // The tiles take k four bytes at a time; the last one to three steps (no
  // model has them, but callers may) are added afterwards.
  const std::int64_t k4 = k - k % 4;
  if (k4 == 0) {
    for (std::int64_t i = 0; i < m; ++i) {
      for (std::int64_t j = 0; j < n; ++j) c[i * ldc + j] = col_offset ? col_offset[j] : 0;
    }
  }
  Int8Space space;
  for (std::int64_t j0 = 0; j0 < n; j0 += NC8) {
    const std::int64_t nc = std::min(NC8, n - j0);
    const std::int64_t panels = (nc + NR - 1) / NR;
    for (std::int64_t p0 = 0; p0 < k4; p0 += KC8) {
      const std::int64_t kc = std::min(KC8, k4 - p0);
      pack_b8(b, ldb, j0, nc, p0, kc, space.b);
      for (std::int64_t i0 = 0; i0 < m; i0 += MR) {
        const std::int64_t rows = std::min(MR, m - i0);
        const std::uint8_t* row[MR];
        for (std::int64_t r = 0; r < MR; ++r) row[r] = a + (i0 + std::min(r, rows - 1)) * lda + p0;
        for (std::int64_t q = 0; q < panels; ++q) {
          const std::int64_t j = j0 + q * NR;
          const Int8Out out{c + i0 * ldc + j,
                            ldc,
                            rows,
                            std::min(NR, nc - q * NR),
                            col_offset && p0 == 0 ? col_offset + j : nullptr,
                            p0 > 0};
          int8_tile_for_width(kc, row, space.b + q * kc * NR, out);
        }
      }
    }
  }
  for (std::int64_t i = 0; i < m && k4 < k; ++i) {
    for (std::int64_t j = 0; j < n; ++j) {
      std::int32_t s = 0;
      for (std::int64_t p = k4; p < k; ++p) s += a[i * lda + p] * static_cast<std::int32_t>(b[j * ldb + p]);
      c[i * ldc + j] += s;
    }
  }
}

}  // namespace nalfor::whisper::gemm::avx512

#else  // not x86-64: nothing to offer

#include <stdexcept>

namespace nalfor::whisper::gemm::avx512 {

bool built() { return false; }

void sgemm_serial(bool, bool, std::int64_t, std::int64_t, std::int64_t, float, const float*, std::int64_t, const float*,
                  std::int64_t, float, float*, std::int64_t) {
  throw std::logic_error("AVX-512 kernels are not in this build");
}

void gemm_u8s8(std::int64_t, std::int64_t, std::int64_t, const std::uint8_t*, std::int64_t, const std::int8_t*,
               std::int64_t, const std::int32_t*, std::int32_t*, std::int64_t) {
  throw std::logic_error("AVX-512 kernels are not in this build");
}

}  // namespace nalfor::whisper::gemm::avx512

#endif
