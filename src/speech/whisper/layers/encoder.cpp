#include "speech/whisper/layers/encoder.h"

#include <algorithm>

#include "speech/whisper/features/log_mel.h"
#include "speech/whisper/layers/linear.h"
#include "speech/whisper/ops/gemm.h"
#include "speech/whisper/ops/kernels.h"
#include "speech/whisper/ops/thread_pool.h"

namespace nalfor::whisper {

namespace {
// Score blocks for heads the fused attention kernel does not take (none of
// Whisper's): it needs none of its own.
constexpr std::int64_t QUERY_BLOCK = 64;
}  // namespace

Encoder::Encoder(const WhisperWeights& weights, ThreadPool& pool) : w_(weights), pool_(pool) {
  const auto& d = w_.dims;
  const std::int64_t D = d.d_model;
  const std::int64_t T = ENCODER_POSITIONS;
  // Every buffer touched now, so that the first window does not fault them in.
  assign_zeroes(pool, conv1_, static_cast<std::size_t>(WINDOW_FRAMES) * D);
  assign_zeroes(pool, x_, T * D);
  assign_zeroes(pool, h_, T * D);
  // Also the im2col matrix of either convolution, which is done with before the layers start.
  const std::int64_t cols = std::max<std::int64_t>(static_cast<std::int64_t>(WINDOW_FRAMES) * 3 * d.n_mels, T * 3 * D);
  assign_zeroes(pool, big_, std::max(T * std::max<std::int64_t>(3 * D, d.ffn), cols));
  scratch_.reserve(pool.size(), QUERY_BLOCK, T, D);
}

const float* Encoder::forward(const float* mel) {
  const auto& d = w_.dims;
  const std::int64_t D = d.d_model, M = d.n_mels, T = ENCODER_POSITIONS, F = WINDOW_FRAMES;

  // conv1 (stride 1, padding 1) as im2col [3000, M*3] times W^T, time-major output.
  pool_.parallel_for(F, 64, [&](std::int64_t t0, std::int64_t t1) {
    for (std::int64_t t = t0; t < t1; ++t) {
      float* row = &big_[t * M * 3];
      for (std::int64_t c = 0; c < M; ++c) {
        for (int k = 0; k < 3; ++k) {
          const std::int64_t s = t + k - 1;
          row[c * 3 + k] = (s >= 0 && s < F) ? mel[c * F + s] : 0.0f;
        }
      }
    }
  });
  gemm::linear(pool_, big_.data(), F, M * 3, w_.conv1.w.data(), D, w_.conv1.b.data(), conv1_.data());
  kernels::gelu(pool_, conv1_.data(), F * D);

  // conv2 (stride 2, padding 1).
  pool_.parallel_for(T, 32, [&](std::int64_t t0, std::int64_t t1) {
    for (std::int64_t t = t0; t < t1; ++t) {
      float* row = &big_[t * D * 3];
      for (int k = 0; k < 3; ++k) {
        const std::int64_t s = 2 * t + k - 1;
        const float* src = (s >= 0 && s < F) ? &conv1_[s * D] : nullptr;
        for (std::int64_t c = 0; c < D; ++c) row[c * 3 + k] = src ? src[c] : 0.0f;
      }
    }
  });
  gemm::linear(pool_, big_.data(), T, D * 3, w_.conv2.w.data(), D, w_.conv2.b.data(), x_.data());
  kernels::gelu(pool_, x_.data(), T * D);
  kernels::add(pool_, x_.data(), w_.encoder_positions.data(), T * D);

  const int heads = d.encoder_heads;
  for (const auto& layer : w_.encoder) {
    kernels::layer_norm(pool_, x_.data(), T, D, layer.attn_norm.gamma.data(), layer.attn_norm.beta.data(), h_.data());
    apply_linear(pool_, layer.qkv, h_.data(), T, big_.data());
    AttentionArgs a{};
    a.q = big_.data();
    a.k = big_.data() + D;
    a.v = big_.data() + 2 * D;
    a.ldq = a.ldk = a.ldv = 3 * D;
    a.out = h_.data();
    a.ldo = D;
    a.queries = a.keys = T;
    a.heads = heads;
    a.head_dim = static_cast<int>(D / heads);
    attention(pool_, scratch_, a);
    // Output projection added onto the residual stream (beta = 1).
    add_linear(pool_, layer.attn_out, h_.data(), T, x_.data());

    kernels::layer_norm(pool_, x_.data(), T, D, layer.ffn_norm.gamma.data(), layer.ffn_norm.beta.data(), h_.data());
    apply_linear(pool_, layer.fc1, h_.data(), T, big_.data());
    kernels::gelu(pool_, big_.data(), T * d.ffn);
    add_linear(pool_, layer.fc2, big_.data(), T, x_.data());
  }
  kernels::layer_norm(pool_, x_.data(), T, D, w_.encoder_norm.gamma.data(), w_.encoder_norm.beta.data(), x_.data());
  return x_.data();
}

}  // namespace nalfor::whisper
