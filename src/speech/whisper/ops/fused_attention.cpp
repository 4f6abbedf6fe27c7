#include "speech/whisper/ops/fused_attention.h"

#include <algorithm>
#include <limits>

#include "speech/whisper/ops/vector_forms.h"
#include "speech/whisper/ops/vector_math.h"

namespace nalfor::whisper::kernels {

namespace {

// Keys per tile: a tile's keys and its values (64 x 64 floats each for
// Whisper's heads) stay in the first-level cache while every row group of the
// block passes over them.
constexpr int KEY_TILE = 64;
// The most query rows a form takes at once (the scratch is laid out for it).
constexpr int MAX_ROWS = 4;
constexpr int MAX_HEAD_DIM = 256;

std::int64_t round_up(std::int64_t n, std::int64_t to) { return (n + to - 1) / to * to; }

// Rows of the block's buffers: its queries rounded up to whole groups of
// rows, for every form's group size.
std::int64_t padded_rows(std::int64_t queries) { return queries + MAX_ROWS - 1; }

struct Layout {
  float *q, *o, *s, *m, *l, *corr;
};

Layout layout(float* base, std::int64_t queries, int head_dim) {
  const std::int64_t rows = padded_rows(queries);
  Layout x{};
  x.q = base;                         // [rows][head_dim], scaled
  x.o = x.q + rows * head_dim;        // [rows][head_dim], unnormalised output
  x.s = x.o + rows * head_dim;        // [MAX_ROWS][KEY_TILE], scores, then probabilities
  x.m = x.s + MAX_ROWS * KEY_TILE;    // [rows] running maximum
  x.l = x.m + rows;                   // [rows][LANES] running sums
  x.corr = x.l + rows * simd::LANES;  // [MAX_ROWS] rescaling of the output rows
  return x;
}

std::size_t layout_floats(std::int64_t queries, int head_dim) {
  const std::int64_t rows = padded_rows(queries);
  return static_cast<std::size_t>(2 * rows * head_dim + MAX_ROWS * KEY_TILE + rows * (1 + simd::LANES) + MAX_ROWS);
}

// s[r][n0 .. n0 + N) = q[r] . kt[:, n0 .. n0 + N) for R rows: R x N
// accumulators, which the forms keep in vector registers.
template <int R, int N>
NALFOR_VECTOR_BODY void score_tile(const float* q, int head_dim, const float* kt, int n0, float* s) {
  float acc[R][N] = {};
  for (int c = 0; c < head_dim; ++c) {
    const float* k = kt + c * KEY_TILE + n0;
    for (int r = 0; r < R; ++r) {
      const float qv = q[r * head_dim + c];
      for (int j = 0; j < N; ++j) acc[r][j] += qv * k[j];
    }
  }
  for (int r = 0; r < R; ++r) {
    for (int j = 0; j < N; ++j) s[r * KEY_TILE + n0 + j] = acc[r][j];
  }
}

// The online softmax step of one row over its first `visible` scores of the
// tile: the scores become probabilities relative to the new running maximum
// m, their sum goes into the row's running sums l (LANES partial sums, added
// up only at the end), and the factor that brings the row's earlier output to
// the new maximum is returned. Masked scores become 0.
NALFOR_VECTOR_BODY float online_softmax_row(float* s, int visible, float& m, float* l) {
  using simd::LANES;
  // The maximum on the scores' bits: a float maximum over the masked scores
  // compiled to a chain of scalar compares and branches.
  const float m_new = simd::max_of(m, simd::largest(s, visible));
  float lanes[LANES];
  // Equal maxima (including a row that has seen nothing yet) need no rescaling;
  // and -inf - -inf would not be a number.
  const float corr = m_new == m ? 1.0f : simd::exp_approx(m - m_new);
  for (int t = 0; t < LANES; ++t) lanes[t] = l[t] * corr;
  for (int j = 0; j < KEY_TILE; j += LANES) {
    for (int t = 0; t < LANES; ++t) {
      const float e = simd::exp_approx(s[j + t] - m_new);
      const float p = j + t < visible ? e : 0.0f;
      s[j + t] = p;
      lanes[t] += p;
    }
  }
  std::copy(lanes, lanes + LANES, l);
  m = m_new;
  return corr;
}

// o[r][:] = o[r][:] * corr[r] + p[r][0 .. keys) . v, W columns at a time.
template <int R, int W>
NALFOR_VECTOR_BODY void value_tile(const float* p, const float* v, int keys, const float* corr, float* o,
                                   int head_dim) {
  for (int w0 = 0; w0 < head_dim; w0 += W) {
    float acc[R][W];
    for (int r = 0; r < R; ++r) {
      for (int w = 0; w < W; ++w) acc[r][w] = o[r * head_dim + w0 + w] * corr[r];
    }
    for (int j = 0; j < keys; ++j) {
      const float* vj = v + j * head_dim + w0;
      for (int r = 0; r < R; ++r) {
        const float pr = p[r * KEY_TILE + j];
        for (int w = 0; w < W; ++w) acc[r][w] += pr * vj[w];
      }
    }
    for (int r = 0; r < R; ++r) {
      for (int w = 0; w < W; ++w) o[r * head_dim + w0 + w] = acc[r][w];
    }
  }
}

// The whole block: R query rows at a time against each tile of keys; score
// tiles N keys wide; value products W columns wide.
template <int R, int N, int W>
NALFOR_VECTOR_BODY void attention_body(const AttentionBlock& b, float* memory) {
  static_assert(R <= MAX_ROWS && KEY_TILE % N == 0);
  const int hd = b.head_dim;
  const std::int64_t nq = b.queries;
  const std::int64_t rows = round_up(nq, R);
  const Layout x = layout(memory, nq, hd);
  const bool causal = b.first_row_keys >= 0;

  for (std::int64_t i = 0; i < nq; ++i) {
    const float* src = b.q + i * b.ldq;
    for (int c = 0; c < hd; ++c) x.q[i * hd + c] = src[c] * b.scale;
  }
  std::fill(x.q + nq * hd, x.q + rows * hd, 0.0f);  // rows that only fill the last group
  std::fill(x.o, x.o + rows * hd, 0.0f);
  std::fill(x.m, x.m + rows, -std::numeric_limits<float>::infinity());
  std::fill(x.l, x.l + rows * simd::LANES, 0.0f);
  // Past a tile's last keys the scores are stale but finite: exp never sees
  // whatever the memory held before.
  std::fill(x.s, x.s + MAX_ROWS * KEY_TILE, 0.0f);

  // Keys that any row of the block sees.
  const std::int64_t seen = causal ? std::min(b.keys, b.first_row_keys + nq - 1) : b.keys;
  for (std::int64_t j0 = 0; j0 < seen; j0 += KEY_TILE) {
    const int nk = static_cast<int>(std::min<std::int64_t>(KEY_TILE, seen - j0));
    const float* kt = b.packed_keys + j0 * hd;  // tile j0 / KEY_TILE
    const float* vt = b.packed_values + j0 * hd;
    for (std::int64_t g = 0; g < rows; g += R) {
      // Rows past the block's end see as much as its last row.
      int group_keys = 0;
      int visible[R];
      for (int r = 0; r < R; ++r) {
        std::int64_t vis = nk;
        if (causal) vis = std::clamp<std::int64_t>(b.first_row_keys + std::min(g + r, nq - 1) - j0, 0, nk);
        visible[r] = static_cast<int>(vis);
        group_keys = std::max(group_keys, visible[r]);
      }
      if (group_keys == 0) continue;  // past every row's mask: nothing to add
      for (int n0 = 0; n0 < group_keys; n0 += N) score_tile<R, N>(x.q + g * hd, hd, kt, n0, x.s);
      for (int r = 0; r < R; ++r)
        x.corr[r] = online_softmax_row(x.s + r * KEY_TILE, visible[r], x.m[g + r], x.l + (g + r) * simd::LANES);
      value_tile<R, W>(x.s, vt, group_keys, x.corr, x.o + g * hd, hd);
    }
  }

  for (std::int64_t i = 0; i < nq; ++i) {
    float sum = 0.0f;
    for (int t = 0; t < simd::LANES; ++t) sum += x.l[i * simd::LANES + t];
    const float inv = sum > 0.0f ? 1.0f / sum : 0.0f;  // no keys at all: zeros
    float* dst = b.out + i * b.ldo;
    for (int c = 0; c < hd; ++c) dst[c] = x.o[i * hd + c] * inv;
  }
}

using Body = void (*)(const AttentionBlock&, float*);

// The tile shapes per form: as many accumulators as its vector registers
// hold (32 of 16 floats for x86-64-v4, 16 of 8 for x86-64-v3, 16 of 4 for the
// baseline), the value products as wide as the head allows.
Body chosen_body(int head_dim) {
  using simd::Form;
  using simd::Forms;
  switch (simd::chosen_form()) {
    case Form::x86_64_v4:
      return head_dim % 64 == 0 ? Forms<attention_body<4, 64, 64>>::of(Form::x86_64_v4)
                                : Forms<attention_body<4, 64, 16>>::of(Form::x86_64_v4);
    case Form::x86_64_v3:
      return head_dim % 32 == 0 ? Forms<attention_body<3, 32, 32>>::of(Form::x86_64_v3)
                                : Forms<attention_body<3, 32, 16>>::of(Form::x86_64_v3);
    case Form::baseline:
      break;
  }
  return Forms<attention_body<3, 16, 16>>::of(Form::baseline);
}

}  // namespace

std::size_t packed_floats(std::int64_t keys, int head_dim) {
  return static_cast<std::size_t>(round_up(keys, KEY_TILE) * head_dim);
}

// Keys as tiles of [head_dim][KEY_TILE], the last one padded with zeros;
// values as rows of head_dim.
void pack_keys_values(const float* k, std::int64_t ldk, const float* v, std::int64_t ldv, std::int64_t keys,
                      int head_dim, float* packed_keys, float* packed_values) {
  for (std::int64_t j0 = 0; j0 < keys; j0 += KEY_TILE) {
    const std::int64_t n = std::min<std::int64_t>(KEY_TILE, keys - j0);
    float* tile = packed_keys + j0 * head_dim;
    for (std::int64_t j = 0; j < n; ++j) {
      const float* src = k + (j0 + j) * ldk;
      for (int c = 0; c < head_dim; ++c) tile[c * KEY_TILE + j] = src[c];
    }
    for (int c = 0; c < head_dim; ++c) std::fill(tile + c * KEY_TILE + n, tile + (c + 1) * KEY_TILE, 0.0f);
  }
  for (std::int64_t j = 0; j < keys; ++j) std::copy_n(v + j * ldv, head_dim, packed_values + j * head_dim);
}

bool fused_attention_fits(int head_dim) { return head_dim > 0 && head_dim % 16 == 0 && head_dim <= MAX_HEAD_DIM; }

std::size_t fused_attention_scratch_bytes(std::int64_t queries, int head_dim) {
  return layout_floats(queries, head_dim) * sizeof(float);
}

void fused_attention(const AttentionBlock& b, void* scratch) {
  if (b.queries <= 0) return;
  static const Body wide = chosen_body(64);
  static const Body narrow = chosen_body(16);
  (b.head_dim % 64 == 0 ? wide : narrow)(b, static_cast<float*>(scratch));
}

}  // namespace nalfor::whisper::kernels
