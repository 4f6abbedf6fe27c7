#include "speech/whisper/ops/kernels.h"

#include <Eigen/Core>

#include <algorithm>
#include <cmath>
#include <limits>

#include "speech/whisper/ops/thread_pool.h"

namespace nalfor::whisper::kernels {

void layer_norm(ThreadPool& pool, const float* x, std::int64_t rows, std::int64_t cols,
                const float* gamma, const float* beta, float* y) {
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

void gelu(ThreadPool& pool, float* x, std::int64_t n) {
  pool.parallel_for(n, 4096, [&](std::int64_t b, std::int64_t e) {
    constexpr float INV_SQRT2 = 0.70710678118654752f;
    for (std::int64_t i = b; i < e; ++i) x[i] = 0.5f * x[i] * (1.0f + std::erf(x[i] * INV_SQRT2));
  });
}

void add(ThreadPool& pool, float* x, const float* y, std::int64_t n) {
  pool.parallel_for(n, 8192, [&](std::int64_t b, std::int64_t e) {
    for (std::int64_t i = b; i < e; ++i) x[i] += y[i];
  });
}

void add_bias_rows(ThreadPool& pool, float* x, std::int64_t rows, std::int64_t cols, const float* bias) {
  pool.parallel_for(rows, 64, [&](std::int64_t r0, std::int64_t r1) {
    for (std::int64_t r = r0; r < r1; ++r) {
      float* xr = x + r * cols;
      for (std::int64_t c = 0; c < cols; ++c) xr[c] += bias[c];
    }
  });
}

void softmax_row(float* x, std::int64_t cols) {
  if (cols <= 0) return;
  Eigen::Map<Eigen::ArrayXf> a(x, cols);
  const float mx = a.maxCoeff();
  a = (a - mx).exp();  // Eigen's vectorised exp
  a *= 1.0f / a.sum();
}

void log_softmax(const float* x, std::int64_t cols, double* out) {
  double mx = -std::numeric_limits<double>::infinity();
  for (std::int64_t c = 0; c < cols; ++c) mx = std::max(mx, static_cast<double>(x[c]));
  double sum = 0.0;
  for (std::int64_t c = 0; c < cols; ++c) {
    if (x[c] != -std::numeric_limits<float>::infinity()) sum += std::exp(x[c] - mx);
  }
  const double lse = mx + std::log(sum);
  for (std::int64_t c = 0; c < cols; ++c) out[c] = x[c] - lse;
}

}  // namespace nalfor::whisper::kernels
