#include "speech/whisper/ops/kernels.h"

#include <Eigen/Core>
#include <unsupported/Eigen/SpecialFunctions>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

#include "speech/whisper/ops/thread_pool.h"
#include "speech/whisper/ops/vector_forms.h"
#include "speech/whisper/ops/vector_math.h"

namespace nalfor::whisper::kernels {

namespace {

NALFOR_VECTOR_BODY void add_range(float* x, const float* y, std::int64_t b, std::int64_t e) {
  for (std::int64_t i = b; i < e; ++i) x[i] += y[i];
}

NALFOR_VECTOR_BODY void add_bias_range(float* x, std::int64_t r0, std::int64_t r1, std::int64_t cols,
                                       const float* bias) {
  for (std::int64_t r = r0; r < r1; ++r) {
    float* xr = x + r * cols;
    for (std::int64_t c = 0; c < cols; ++c) xr[c] += bias[c];
  }
}

NALFOR_VECTOR_BODY float max_body(const float* x, std::int64_t n) { return simd::largest(x, n); }

NALFOR_VECTOR_BODY void softmax_body(float* x, std::int64_t cols) {
  if (cols <= 0) return;
  using simd::LANES;
  const float mx = max_body(x, cols);
  float lanes[LANES] = {};
  std::int64_t c = 0;
  for (; c + LANES <= cols; c += LANES) {
    for (int l = 0; l < LANES; ++l) {
      const float e = simd::exp_approx(x[c + l] - mx);
      x[c + l] = e;
      lanes[l] += e;
    }
  }
  float sum = 0.0f;
  for (float v : lanes) sum += v;
  for (; c < cols; ++c) {
    x[c] = simd::exp_approx(x[c] - mx);
    sum += x[c];
  }
  const float inv = 1.0f / sum;
  for (c = 0; c < cols; ++c) x[c] *= inv;
}

// Mean and variance summed in double, in lanes so that the sums vectorise.
NALFOR_VECTOR_BODY void layer_norm_row(const float* x, std::int64_t cols, const float* gamma, const float* beta,
                                       float* y) {
  using simd::LANES;
  double lanes[LANES] = {};
  std::int64_t c = 0;
  for (; c + LANES <= cols; c += LANES) {
    for (int l = 0; l < LANES; ++l) lanes[l] += x[c + l];
  }
  double sum = 0.0;
  for (double v : lanes) sum += v;
  for (; c < cols; ++c) sum += x[c];
  const double mean = sum / static_cast<double>(cols);

  std::fill(lanes, lanes + LANES, 0.0);
  for (c = 0; c + LANES <= cols; c += LANES) {
    for (int l = 0; l < LANES; ++l) {
      const double d = x[c + l] - mean;
      lanes[l] += d * d;
    }
  }
  double var = 0.0;
  for (double v : lanes) var += v;
  for (; c < cols; ++c) {
    const double d = x[c] - mean;
    var += d * d;
  }
  var /= static_cast<double>(cols);
  const float inv = static_cast<float>(1.0 / std::sqrt(var + LAYER_NORM_EPS));
  const float m = static_cast<float>(mean);
  for (c = 0; c < cols; ++c) y[c] = (x[c] - m) * inv * gamma[c] + beta[c];
}

// x * Phi(x), with Phi from erfc(|x| / sqrt 2) = t * P(t) * exp(-z^2),
// t = 1 / (1 + p z) (Abramowitz and Stegun 7.1.26, absolute error below
// 1.5e-7). The lower tail comes straight from erfc, without cancellation.
// z is clamped in integers (9 leaves erfc below 1e-36), and the sign picks
// the side arithmetically: a float comparison here keeps GCC from
// vectorising the loop in the AVX2 and SSE2 forms.
NALFOR_VECTOR_BODY void gelu_range(float* x, std::int64_t n) {
  constexpr std::int32_t Z_MAX = std::bit_cast<std::int32_t>(9.0f);
  for (std::int64_t i = 0; i < n; ++i) {
    const float v = x[i];
    const std::int32_t zb = std::bit_cast<std::int32_t>(std::fabs(v) * 0.70710678118654752f);
    const float z = std::bit_cast<float>(zb < Z_MAX ? zb : Z_MAX);  // positive floats order as integers
    const float t = 1.0f / (1.0f + 0.3275911f * z);
    float p = 1.061405429f;
    p = p * t - 1.453152027f;
    p = p * t + 1.421413741f;
    p = p * t - 0.284496736f;
    p = p * t + 0.254829592f;
    const float half_erfc = 0.5f * p * t * simd::exp_in_range(-z * z);
    const float below = static_cast<float>(std::bit_cast<std::uint32_t>(v) >> 31);  // the sign bit
    x[i] = v * (below * half_erfc + (1.0f - below) * (1.0f - half_erfc));
  }
}

NALFOR_VECTOR_BODY double sum_exp_body(const float* x, std::int64_t n, float shift) {
  using simd::LANES;
  double lanes[LANES] = {};
  std::int64_t c = 0;
  for (; c + LANES <= n; c += LANES) {
    for (int l = 0; l < LANES; ++l) lanes[l] += simd::exp_approx(x[c + l] - shift);
  }
  double sum = 0.0;
  for (double v : lanes) sum += v;
  for (; c < n; ++c) sum += simd::exp_approx(x[c] - shift);
  return sum;
}

// exp in double as exp_in_range does it in float, with a degree-13 Taylor
// polynomial on |r| <= ln2 / 2 (error below 2e-16). Inputs below -708 give 0:
// as unsigned integers, the bits of negative doubles grow with their
// magnitude, so one comparison finds them (and -infinity).
NALFOR_VECTOR_BODY void probabilities_body(const double* x, std::int64_t n, double* out) {
  constexpr std::uint64_t LOWEST = std::bit_cast<std::uint64_t>(-708.0);
  constexpr double ROUNDER = 6755399441055744.0;  // 1.5 * 2^52: round to nearest
  for (std::int64_t i = 0; i < n; ++i) {
    const std::uint64_t bits = std::bit_cast<std::uint64_t>(x[i]);
    const bool below = bits > LOWEST;
    const double v = std::bit_cast<double>(below ? LOWEST : bits);
    const double shifted = v * 1.4426950408889634 + ROUNDER;
    const double k = shifted - ROUNDER;
    double r = v - k * 0.6931471803691238;
    r = r - k * 1.9082149292705877e-10;
    double p = 1.0 / 6227020800.0;
    p = p * r + 1.0 / 479001600.0;
    p = p * r + 1.0 / 39916800.0;
    p = p * r + 1.0 / 3628800.0;
    p = p * r + 1.0 / 362880.0;
    p = p * r + 1.0 / 40320.0;
    p = p * r + 1.0 / 5040.0;
    p = p * r + 1.0 / 720.0;
    p = p * r + 1.0 / 120.0;
    p = p * r + 1.0 / 24.0;
    p = p * r + 1.0 / 6.0;
    p = p * r + 0.5;
    const double y = p * r * r + r + 1.0;
    const std::int64_t exponent = std::bit_cast<std::int64_t>(shifted) - std::bit_cast<std::int64_t>(ROUNDER);
    out[i] = below ? 0.0 : y * std::bit_cast<double>((exponent + 1023) << 52);
  }
}

}  // namespace

float max_value(const float* x, std::int64_t n) {
  if (n <= 0) return -std::numeric_limits<float>::infinity();
  static const auto form = simd::Forms<max_body>::chosen();
  return form(x, n);
}

double sum_exp(const float* x, std::int64_t n, float shift) {
  if (n <= 0) return 0.0;
  static const auto form = simd::Forms<sum_exp_body>::chosen();
  return form(x, n, shift);
}

void layer_norm(ThreadPool& pool, const float* x, std::int64_t rows, std::int64_t cols, const float* gamma,
                const float* beta, float* y) {
  static const auto form = simd::Forms<layer_norm_row>::chosen();
  pool.parallel_for(rows, 16, [&](std::int64_t r0, std::int64_t r1) {
    for (std::int64_t r = r0; r < r1; ++r) form(x + r * cols, cols, gamma, beta, y + r * cols);
  });
}

// The erf form of GELU. Our own is faster in the AVX2 and AVX-512 forms
// (small's encoder: 21 and 10 ms per window, against 29 for Eigen's erf);
// Eigen's packets are fixed at SSE2 when this file is compiled, and in the
// baseline they beat our own (29 against 67 ms).
void gelu(ThreadPool& pool, float* x, std::int64_t n) {
  static const bool own = simd::chosen_form() != simd::Form::baseline;
  static const auto form = simd::Forms<gelu_range>::chosen();
  pool.parallel_for(n, 4096, [&](std::int64_t b, std::int64_t e) {
    if (own) {
      form(x + b, e - b);
      return;
    }
    constexpr float INV_SQRT2 = 0.70710678118654752f;
    Eigen::Map<Eigen::ArrayXf> a(x + b, e - b);
    a = 0.5f * a * (1.0f + (a * INV_SQRT2).erf());
  });
}

void add(ThreadPool& pool, float* x, const float* y, std::int64_t n) {
  static const auto form = simd::Forms<add_range>::chosen();
  pool.parallel_for(n, 8192, [&](std::int64_t b, std::int64_t e) { form(x, y, b, e); });
}

void add_bias_rows(ThreadPool& pool, float* x, std::int64_t rows, std::int64_t cols, const float* bias) {
  static const auto form = simd::Forms<add_bias_range>::chosen();
  pool.parallel_for(rows, 64, [&](std::int64_t r0, std::int64_t r1) { form(x, r0, r1, cols, bias); });
}

void softmax_row(float* x, std::int64_t cols) {
  static const auto form = simd::Forms<softmax_body>::chosen();
  form(x, cols);
}

void probabilities(const double* logp, std::int64_t n, double* out) {
  static const auto form = simd::Forms<probabilities_body>::chosen();
  form(logp, n, out);
}

void log_softmax(const float* x, std::int64_t cols, double* out) {
  const float mx = max_value(x, cols);
  const double lse = mx + std::log(sum_exp(x, cols, mx));
  for (std::int64_t c = 0; c < cols; ++c) out[c] = x[c] - lse;
}

}  // namespace nalfor::whisper::kernels
