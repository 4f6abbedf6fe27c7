// Attention against a naive double-precision softmax(Q K^T / sqrt(d)) V, at
// the shapes where a tiled kernel with an online softmax goes wrong: ragged
// tiles, a single key, the encoder's full length, causal masks, and scores
// large enough that exp without the running maximum overflows.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <ostream>
#include <random>
#include <vector>

#include "speech/whisper/layers/attention.h"
#include "speech/whisper/ops/half.h"
#include "speech/whisper/ops/half_products.h"
#include "speech/whisper/ops/thread_pool.h"

namespace nalfor::whisper {
namespace {

struct Case {
  const char* name;
  int heads, head_dim;
  std::int64_t queries, keys;
  std::int64_t causal_offset;  // negative: no mask
  float magnitude;             // standard deviation of queries and keys
  int row_step;                // rows checked: every row_step-th and the last
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Keys side by side with queries and values in one row, as the encoder keeps them.
struct Inputs {
  std::vector<float> qkv;
  std::int64_t ld;
};

Inputs make_inputs(const Case& c) {
  const std::int64_t D = std::int64_t{c.heads} * c.head_dim;
  const std::int64_t rows = std::max(c.queries, c.keys);
  Inputs in{std::vector<float>(rows * 3 * D), 3 * D};
  std::mt19937 rng(17);
  std::normal_distribution<float> nd;
  for (std::int64_t r = 0; r < rows; ++r) {
    for (std::int64_t j = 0; j < 3 * D; ++j) in.qkv[r * in.ld + j] = nd(rng) * (j < 2 * D ? c.magnitude : 1.0f);
  }
  return in;
}

std::vector<double> naive_row(const Case& c, const Inputs& in, int h, std::int64_t i) {
  const std::int64_t D = std::int64_t{c.heads} * c.head_dim, col = std::int64_t{h} * c.head_dim;
  const std::int64_t visible = c.causal_offset < 0 ? c.keys : std::min(c.keys, c.causal_offset + i + 1);
  std::vector<double> p(visible);
  double mx = -INFINITY, sum = 0;
  for (std::int64_t j = 0; j < visible; ++j) {
    double dot = 0;
    for (int d = 0; d < c.head_dim; ++d) dot += double{in.qkv[i * in.ld + col + d]} * in.qkv[j * in.ld + D + col + d];
    p[j] = dot / std::sqrt(static_cast<double>(c.head_dim));
    mx = std::max(mx, p[j]);
  }
  for (auto& x : p) sum += (x = std::exp(x - mx));
  std::vector<double> out(c.head_dim, 0.0);
  for (std::int64_t j = 0; j < visible; ++j) {
    for (int d = 0; d < c.head_dim; ++d) out[d] += p[j] / sum * in.qkv[j * in.ld + 2 * D + col + d];
  }
  return out;
}

class AttentionShapes : public ::testing::TestWithParam<Case> {};

void expect_naive(const Case& c, const Inputs& in, const std::vector<float>& out) {
  const std::int64_t D = std::int64_t{c.heads} * c.head_dim;
  // Float32 scores carry rounding in proportion to their size.
  const double tolerance = 2e-5 * std::max(1.0f, c.magnitude);
  for (std::int64_t i = 0; i < c.queries; ++i) {
    if (i % c.row_step != 0 && i != c.queries - 1) continue;
    for (int h = 0; h < c.heads; ++h) {
      const auto want = naive_row(c, in, h, i);
      for (int d = 0; d < c.head_dim; ++d) {
        ASSERT_NEAR(out[i * D + h * c.head_dim + d], want[d], tolerance)
            << "row " << i << " head " << h << " column " << d;
      }
    }
  }
}

// The arguments for case c over `in`, writing to `out`; keys and values
// left for the caller to set.
AttentionArgs args_for(const Case& c, const Inputs& in, std::vector<float>& out) {
  AttentionArgs a{};
  a.q = in.qkv.data();
  a.ldq = in.ld;
  a.out = out.data();
  a.ldo = std::int64_t{c.heads} * c.head_dim;
  a.queries = c.queries;
  a.keys = c.keys;
  a.heads = c.heads;
  a.head_dim = c.head_dim;
  a.causal_offset = c.causal_offset;
  return a;
}

void run_attention(const AttentionArgs& a, std::int64_t keys) {
  ThreadPool pool(2);
  AttentionScratch scratch;
  scratch.reserve(pool.size(), 16, keys);
  attention(pool, scratch, a);
}

TEST_P(AttentionShapes, MatchesNaiveSoftmax) {
  const Case& c = GetParam();
  const std::int64_t D = std::int64_t{c.heads} * c.head_dim;
  const Inputs in = make_inputs(c);
  std::vector<float> out(c.queries * D, NAN);
  AttentionArgs a = args_for(c, in, out);
  a.k = in.qkv.data() + D;
  a.v = in.qkv.data() + 2 * D;
  a.ldk = a.ldv = in.ld;
  run_attention(a, c.keys);
  expect_naive(c, in, out);
}

// Keys and values stored in 16-bit floats, as the decoder keeps the
// cross-attention ones: the result is attention over the rounded values.
TEST_P(AttentionShapes, HalfKeysAndValuesMatchNaiveSoftmaxOverTheirValues) {
  const Case& c = GetParam();
  const std::int64_t D = std::int64_t{c.heads} * c.head_dim;
  Inputs in = make_inputs(c);
  std::vector<std::uint16_t> stored(in.qkv.size());
  half::narrow(in.qkv.data(), static_cast<std::int64_t>(in.qkv.size()), stored.data());
  for (std::size_t i = 0; i < in.qkv.size(); ++i) {
    if (static_cast<std::int64_t>(i % in.ld) >= D) in.qkv[i] = half_to_float(stored[i]);  // keys and values
  }
  std::vector<std::uint16_t> keys(half::packed_keys_size(c.keys, c.heads, c.head_dim));
  half::pack_keys(in.qkv.data() + D, in.ld, c.keys, c.head_dim, 0, c.heads, keys.data());
  std::vector<std::uint16_t> values(half::packed_values_size(c.keys, c.heads, c.head_dim));
  half::pack_values(in.qkv.data() + 2 * D, in.ld, c.keys, c.head_dim, 0, c.heads, values.data());
  std::vector<float> out(c.queries * D, NAN);
  AttentionArgs a = args_for(c, in, out);
  a.packed_k16 = keys.data();
  a.v16 = values.data();
  run_attention(a, c.keys);
  expect_naive(c, in, out);
}

INSTANTIATE_TEST_SUITE_P(
    Attention, AttentionShapes,
    ::testing::Values(
        // Neither side a multiple of a tile of queries or keys, narrow and Whisper-wide heads.
        Case{"ragged_narrow", 3, 16, 37, 130, -1, 1.0f, 1}, Case{"ragged_wide", 2, 64, 45, 67, -1, 1.0f, 1},
        Case{"ragged_mid", 2, 32, 21, 95, -1, 1.0f, 1},
        // One key: every weight is 1.
        Case{"single_key", 2, 64, 9, 1, -1, 1.0f, 1},
        // Causal over many rows (a long prompt): tiles cut by the diagonal, some rows see one key.
        Case{"causal_prompt", 2, 64, 150, 150, 0, 1.0f, 1}, Case{"causal_offset", 3, 16, 70, 75, 5, 1.0f, 1},
        // Scores past 100: exp overflows unless each tile's maximum is taken out.
        Case{"huge_scores", 2, 64, 40, 200, -1, 6.0f, 1}, Case{"huge_scores_causal", 1, 64, 66, 66, 0, 6.0f, 1},
        // The encoder's length, as in every 30 s window.
        Case{"encoder_length", 2, 64, 1500, 1500, -1, 1.0f, 13},
        // Decoding steps: one query (greedy) or a few (a beam) against the
        // encoder's length, or causally against a ragged cache.
        Case{"step_one_query", 3, 64, 1, 1500, -1, 1.0f, 1}, Case{"steps_ragged_causal", 3, 20, 5, 37, 30, 1.0f, 1},
        // A beam's queries over one window, a head's queries taken together:
        // the encoder's length, and a ragged last block of keys.
        Case{"beam_queries", 3, 64, 5, 1500, -1, 1.0f, 1}, Case{"beam_ragged", 2, 16, 7, 130, -1, 1.0f, 1}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace nalfor::whisper
