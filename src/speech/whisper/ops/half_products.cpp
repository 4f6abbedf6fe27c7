/*
 * Float keys and values are narrowed to half by the pack functions, and the two product functions
 * widen them again while they accumulate in float32. packed_scores reads the blocked layout that
 * pack_keys lays down, with one query against one head; row_times_columns reads plain rows at any
 * stride, such as a head written by pack_values. Narrowing and both products check the processor
 * on each call and take either an F16C kernel or a plain loop over the same layout, so data packed
 * by one path can be read by the other. Nothing is shared between calls but the caller's buffers.
 */
#include "speech/whisper/ops/half_products.h"

#include <algorithm>
#include <bit>

#include "speech/whisper/ops/cpu_features.h"
#include "speech/whisper/ops/half.h"

#if defined(__x86_64__) || defined(_M_X64)
#include <immintrin.h>

#include "speech/whisper/ops/target_attributes.h"
#define NALFOR_HALF_X86 1
#else
#define NALFOR_HALF_X86 0
#endif

namespace nalfor::whisper::half {

namespace {

// ---- Plain loops, for processors without F16C ----

void narrow_plain(const float* x, std::int64_t n, std::uint16_t* out) {
  for (std::int64_t i = 0; i < n; ++i) out[i] = narrow_one(x[i]);
}

void packed_scores_plain(std::int64_t keys, int head_dim, float alpha, const float* q, const std::uint16_t* packed,
                         float* scores) {
  for (std::int64_t j0 = 0; j0 < keys; j0 += KEY_BLOCK) {
    const std::int64_t n = std::min(KEY_BLOCK, keys - j0);
    float acc[KEY_BLOCK] = {};
    // Full blocks precede this one, so its offset is j0 * head_dim even when it is the short last
    // block; within it, rows stay KEY_BLOCK apart whatever n is.
    const std::uint16_t* block = packed + j0 * head_dim;
    for (int d = 0; d < head_dim; ++d) {
      for (std::int64_t j = 0; j < n; ++j) acc[j] += q[d] * half_to_float(block[d * KEY_BLOCK + j]);
    }
    for (std::int64_t j = 0; j < n; ++j) scores[j0 + j] = alpha * acc[j];
  }
}

void row_times_columns_plain(std::int64_t n, std::int64_t k, const float* a, const std::uint16_t* b, std::int64_t ldb,
                             float* c) {
  // C is overwritten, not added to, so k = 0 leaves zeros.
  for (std::int64_t j = 0; j < n; ++j) c[j] = 0.0f;
  for (std::int64_t p = 0; p < k; ++p) {
    for (std::int64_t j = 0; j < n; ++j) c[j] += a[p] * half_to_float(b[p * ldb + j]);
  }
}

#if NALFOR_HALF_X86

// ---- F16C: eight values per conversion ----

NALFOR_F16C inline __m256 load8(const std::uint16_t* p) {
  return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

NALFOR_F16C void narrow_f16c(const float* x, std::int64_t n, std::uint16_t* out) {
  std::int64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    // The rounding mode is given in the instruction, so the thread's current mode has no influence
    // and finite values come out as narrow_one gives them.
    const __m128i h = _mm256_cvtps_ph(_mm256_loadu_ps(x + i), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), h);
  }
  for (; i < n; ++i) out[i] = narrow_one(x[i]);
}

// The 64 halves (two lines) at p: asked for well ahead of their use, since
// the processor's own prefetchers stop at every 4 KiB page.
inline void prefetch_ahead(const std::uint16_t* p) {
  _mm_prefetch(reinterpret_cast<const char*>(p), _MM_HINT_T0);
  _mm_prefetch(reinterpret_cast<const char*>(p + 32), _MM_HINT_T0);
}

// A block's 64 scores in eight registers, one step of head_dim at a time:
// eight independent chains of products, and no sums across lanes.
NALFOR_F16C void packed_scores_f16c(std::int64_t keys, int head_dim, float alpha, const float* q,
                                    const std::uint16_t* packed, float* scores) {
  static_assert(KEY_BLOCK == 64, "eight vectors of eight scores");
  const __m256 scale = _mm256_set1_ps(alpha);
  for (std::int64_t j0 = 0; j0 < keys; j0 += KEY_BLOCK) {
    const std::uint16_t* p = packed + j0 * head_dim;
    __m256 acc[8];
    for (auto& v : acc) v = _mm256_setzero_ps();
    for (int d = 0; d < head_dim; ++d, p += KEY_BLOCK) {
      // One whole block ahead, at the same row: with head_dim 64 that is 4096 halves, or 8 KiB. In
      // the last block the address lies past this head, which a prefetch tolerates because it is
      // only a hint and does not fault.
      prefetch_ahead(p + KEY_BLOCK * head_dim);
      const __m256 qd = _mm256_broadcast_ss(q + d);
      for (int v = 0; v < 8; ++v) acc[v] = _mm256_fmadd_ps(qd, load8(p + 8 * v), acc[v]);
    }
    const std::int64_t n = std::min(KEY_BLOCK, keys - j0);
    if (n == KEY_BLOCK) {
      for (int v = 0; v < 8; ++v) _mm256_storeu_ps(scores + j0 + 8 * v, _mm256_mul_ps(acc[v], scale));
    } else {
      // The short block is computed in full, which its zero padding allows, but goes through a
      // buffer so that nothing is written past scores[keys - 1]. With keys = 100 the second block
      // copies 36 of its 64 scores.
      alignas(32) float last[KEY_BLOCK];
      for (int v = 0; v < 8; ++v) _mm256_store_ps(last + 8 * v, _mm256_mul_ps(acc[v], scale));
      std::copy_n(last, n, scores + j0);
    }
  }
}

// Up to 64 columns of C stay in registers while every row of B passes.
NALFOR_F16C void row_times_columns_f16c(std::int64_t n, std::int64_t k, const float* a, const std::uint16_t* b,
                                        std::int64_t ldb, float* c) {
  // Columns are taken in strips of 64, 32 and 8, and the plain loop does the rest: n = 110 splits
  // into 64 + 32 + 8 + 6. Each strip passes over all k rows and stores its own part of c before
  // the next strip reads a again, so c must not overlap a or b.
  std::int64_t j = 0;
  // A head's 64 columns at once: eight independent chains of products.
  for (; j + 64 <= n; j += 64) {
    __m256 acc[8];
    for (auto& v : acc) v = _mm256_setzero_ps();
    const std::uint16_t* bp = b + j;
    for (std::int64_t p = 0; p < k; ++p, bp += ldb) {
      // 32 rows ahead of the row being read; near the end this points past B, again only as a
      // hint.
      prefetch_ahead(bp + 32 * ldb);
      const __m256 av = _mm256_broadcast_ss(a + p);
      for (int v = 0; v < 8; ++v) acc[v] = _mm256_fmadd_ps(av, load8(bp + 8 * v), acc[v]);
    }
    for (int v = 0; v < 8; ++v) _mm256_storeu_ps(c + j + 8 * v, acc[v]);
  }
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
  // The plain loop clears only the columns it is handed, so the strips already stored are kept.
  if (j < n) row_times_columns_plain(n - j, k, a, b + j, ldb, c + j);
}

// The kernels behind this check also use AVX and fused multiply-add instructions, so a true answer
// has to imply those as well.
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
  // With the sign removed, float bit patterns order as their values do, so the range tests below
  // are integer comparisons.
  const std::uint32_t magnitude = bits & 0x7fffffffu;
  if (magnitude > 0x7f800000u) return static_cast<std::uint16_t>(sign | 0x7e00u);   // NaN
  // Values from 65520 up to 2^16 are not caught here; they reach infinity through the carry at the
  // end. 65520 is 0x477ff000, which rebiases and rounds to 0x7c00.
  if (magnitude >= 0x47800000u) return static_cast<std::uint16_t>(sign | 0x7c00u);  // 2^16 and up: infinity
  if (magnitude < 0x38800000u) {
    // Below 2^-14: a subnormal half, magnitude * 2^24 rounded to an integer.
    // Adding 0.5 (whose last mantissa bit weighs 2^-24) rounds it in the
    // float unit, half to even.
    const float shifted = std::bit_cast<float>(magnitude) + 0.5f;
    // Taking away the bits of 0.5 leaves the rounded integer: 2^-24 gives 0x3f000001 and so 1.
    // Just below 2^-14 it can round up to 0x400, which is already the smallest normal half.
    return static_cast<std::uint16_t>(sign | (std::bit_cast<std::uint32_t>(shifted) - 0x3f000000u));
  }
  // The lowest mantissa bit that is kept. Adding 0xfff carries only when the dropped bits exceed
  // half (0x1000); adding this bit too makes an exact tie carry when the kept part is odd. So 1 +
  // 2^-11 falls to 0x3c00, and 1 + 3 * 2^-11 rises to 0x3c02.
  const std::uint32_t odd = (magnitude >> 13) & 1u;
  // 112 is the difference of the exponent biases, 127 - 15. The subtraction cannot wrap, since
  // smaller magnitudes have returned above.
  const std::uint32_t rebiased = magnitude - (112u << 23) + 0xfffu + odd;
  return static_cast<std::uint16_t>(sign | (rebiased >> 13));
}

void narrow(const float* x, std::int64_t n, std::uint16_t* out) {
#if NALFOR_HALF_X86
  if (by_f16c()) return narrow_f16c(x, n, out);
#endif
  narrow_plain(x, n, out);
}

std::int64_t packed_head_size(std::int64_t keys, int head_dim) {
  // Keys are rounded up to whole blocks: 100 keys of head_dim 64 take 128 * 64 = 8192 halves.
  return (keys + KEY_BLOCK - 1) / KEY_BLOCK * KEY_BLOCK * head_dim;
}

std::int64_t packed_keys_size(std::int64_t keys, int heads, int head_dim) {
  return heads * packed_head_size(keys, head_dim);
}

void pack_keys(const float* k, std::int64_t ldk, std::int64_t keys, int head_dim, int first_head, int end_head,
               std::uint16_t* packed) {
  const std::int64_t per_head = packed_head_size(keys, head_dim);
  // Narrowing needs contiguous output to run eight at a time, while a key's values lie KEY_BLOCK
  // apart in the block, so they pass through this buffer; longer heads take several chunks.
  constexpr int CHUNK = 64;
  std::uint16_t narrowed[CHUNK];
  // A head writes only its own per_head stretch, so calls with disjoint head ranges can fill one
  // buffer at the same time.
  for (int h = first_head; h < end_head; ++h) {
    std::uint16_t* out = packed + h * per_head;
    const float* kh = k + std::int64_t{h} * head_dim;
    for (std::int64_t j = 0; j < keys; ++j) {
      // A key's values narrowed together, then laid down its block's column.
      std::uint16_t* column = out + (j / KEY_BLOCK) * KEY_BLOCK * head_dim + j % KEY_BLOCK;
      for (int d0 = 0; d0 < head_dim; d0 += CHUNK) {
        const int m = std::min(CHUNK, head_dim - d0);
        narrow(kh + j * ldk + d0, m, narrowed);
        for (int d = 0; d < m; ++d) column[(d0 + d) * KEY_BLOCK] = narrowed[d];
      }
    }
    // The last block's padding.
    for (std::int64_t j = keys; j % KEY_BLOCK != 0; ++j) {
      // Reached only when keys is not a multiple of KEY_BLOCK. The F16C kernel loads whole blocks,
      // so these columns must hold defined values even though their scores are dropped.
      std::uint16_t* column = out + (j / KEY_BLOCK) * KEY_BLOCK * head_dim + j % KEY_BLOCK;
      for (int d = 0; d < head_dim; ++d) column[d * KEY_BLOCK] = 0;
    }
  }
}

std::int64_t packed_values_size(std::int64_t keys, int heads, int head_dim) {
  return keys * heads * std::int64_t{head_dim};
}

void pack_values(const float* v, std::int64_t ldv, std::int64_t keys, int head_dim, int first_head, int end_head,
                 std::uint16_t* packed) {
  for (int h = first_head; h < end_head; ++h) {
    std::uint16_t* out = packed + h * keys * head_dim;
    const float* vh = v + std::int64_t{h} * head_dim;
    // Rows stay contiguous here, so each is narrowed straight into place, and row_times_columns
    // can read the head with ldb = head_dim.
    for (std::int64_t j = 0; j < keys; ++j) narrow(vh + j * ldv, head_dim, out + j * head_dim);
  }
}

void unpack_keys(const std::uint16_t* head_keys, std::int64_t keys, int head_dim, float* out, std::int64_t ldo) {
  for (std::int64_t j = 0; j < keys; ++j) {
    // A key's position does not depend on how many were packed, so a smaller keys reads just the
    // first ones; padding is not read. Key 70 with head_dim 64 starts at 4096 + 6.
    const std::uint16_t* block = head_keys + (j / KEY_BLOCK) * KEY_BLOCK * head_dim + j % KEY_BLOCK;
    for (int d = 0; d < head_dim; ++d) out[j * ldo + d] = half_to_float(block[d * KEY_BLOCK]);
  }
}

void packed_scores(std::int64_t keys, int head_dim, float alpha, const float* q, const std::uint16_t* head_keys,
                   float* scores) {
#if NALFOR_HALF_X86
  // Fused multiply-adds round once where the plain loop may round twice, so the two paths can
  // differ in the last bits.
  if (by_f16c()) return packed_scores_f16c(keys, head_dim, alpha, q, head_keys, scores);
#endif
  packed_scores_plain(keys, head_dim, alpha, q, head_keys, scores);
}

void row_times_columns(std::int64_t n, std::int64_t k, const float* a, const std::uint16_t* b, std::int64_t ldb,
                       float* c) {
#if NALFOR_HALF_X86
  if (by_f16c()) return row_times_columns_f16c(n, k, a, b, ldb, c);
#endif
  row_times_columns_plain(n, k, a, b, ldb, c);
}

}  // namespace nalfor::whisper::half
