#pragma once
// Element-wise and row-wise kernels of the transformer layers, float32,
// row-major [rows, cols], parallel over rows.
#include <cstdint>

namespace nalfor::whisper {

class ThreadPool;

namespace kernels {

constexpr float LAYER_NORM_EPS = 1e-5f;

// y = (x - mean) / sqrt(var + eps) * gamma + beta, per row. y may equal x.
void layer_norm(ThreadPool& pool, const float* x, std::int64_t rows, std::int64_t cols, const float* gamma,
                const float* beta, float* y);

// The exact erf form: 0.5 x (1 + erf(x / sqrt 2)), in place.
void gelu(ThreadPool& pool, float* x, std::int64_t n);

// x += y
void add(ThreadPool& pool, float* x, const float* y, std::int64_t n);

// x[r, :] += bias for every row.
void add_bias_rows(ThreadPool& pool, float* x, std::int64_t rows, std::int64_t cols, const float* bias);

// Softmax of one row in place, over its first `cols` values.
void softmax_row(float* x, std::int64_t cols);

// The largest of x[0, n) (-infinity for none).
float max_value(const float* x, std::int64_t n);

// The sum of exp(x[i] - shift) over i < n: each term in float (about 1 ulp; a
// term of -infinity adds a negligible 1e-38), the sum in double. Decoding
// takes it over the whole vocabulary for every sequence at every step, which
// the C runtime's exp made a large part of a step (MinGW's most of all).
double sum_exp(const float* x, std::int64_t n, float shift);

// log-softmax of one row into out (double precision for the decoding scores).
void log_softmax(const float* x, std::int64_t cols, double* out);

// out[i] = exp(logp[i]) in double (about 1 ulp) for log-probabilities, with
// exactly 0 below -708 (and for -infinity), where exp would leave the normal
// numbers. Sampling takes it a block at a time; the C runtime's exp made that
// scan slow, MinGW's most of all.
void probabilities(const double* logp, std::int64_t n, double* out);

}  // namespace kernels
}  // namespace nalfor::whisper
