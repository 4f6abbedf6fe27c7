#include "speech/whisper/ops/kernels.h"

#include <Eigen/Core>
#include <unsupported/Eigen/SpecialFunctions>

#include <algorithm>
#include <cmath>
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

NALFOR_VECTOR_BODY float max_body(const float* x, std::int64_t n) {
  using simd::LANES;
  float lanes[LANES];
  std::fill(lanes, lanes + LANES, -std::numeric_limits<float>::infinity());
  std::int64_t c = 0;
  for (; c + LANES <= n; c += LANES) {
    for (int l = 0; l < LANES; ++l) lanes[l] = simd::max_of(lanes[l], x[c + l]);
  }
  float mx = *std::max_element(lanes, lanes + LANES);
  for (; c < n; ++c) mx = simd::max_of(mx, x[c]);
  return mx;
}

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

// One form only: the sums are sequential in double precision, and wider forms
// measured no faster.
void layer_norm(ThreadPool& pool, const float* x, std::int64_t rows, std::int64_t cols, const float* gamma,
                const float* beta, float* y) {
  pool.parallel_for(rows, 16, [&](std::int64_t r0, std::int64_t r1) {
    for (std::int64_t r = r0; r < r1; ++r) {
      const float* xr = x + r * cols;
      float* yr = y + r * cols;
      double sum = 0.0;
      for (std::int64_t c = 0; c < cols; ++c) sum += xr[c];
      const double mean = sum / cols;
      double var = 0.0;
      for (std::int64_t c = 0; c < cols; ++c) {
        double d = xr[c] - mean;
        var += d * d;
      }
      var /= cols;
      const float inv = static_cast<float>(1.0 / std::sqrt(var + LAYER_NORM_EPS));
      const float m = static_cast<float>(mean);
      for (std::int64_t c = 0; c < cols; ++c) yr[c] = (xr[c] - m) * inv * gamma[c] + beta[c];
    }
  });
}

// Eigen's vectorised erf: its packets are fixed when this file is compiled
// (SSE2 for the baseline), so GELU has no wider forms. Our own branch-free
// erfc in the forms measured slower than this in the baseline and x86-64-v3.
void gelu(ThreadPool& pool, float* x, std::int64_t n) {
  pool.parallel_for(n, 4096, [&](std::int64_t b, std::int64_t e) {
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

void log_softmax(const float* x, std::int64_t cols, double* out) {
  const float mx = max_value(x, cols);
  const double lse = mx + std::log(sum_exp(x, cols, mx));
  for (std::int64_t c = 0; c < cols; ++c) out[c] = x[c] - lse;
}

}  // namespace nalfor::whisper::kernels
