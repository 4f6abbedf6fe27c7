#include "speech/whisper/layers/decoder.h"

#include <algorithm>
#include <cstring>

#include "speech/whisper/layers/encoder.h"
#include "speech/whisper/layers/linear.h"
#include "speech/whisper/ops/gemm.h"
#include "speech/whisper/ops/kernels.h"
#include "speech/whisper/ops/thread_pool.h"
#include "speech/whisper/whisper.h"

namespace nalfor::whisper {

namespace {
constexpr std::int64_t QUERY_BLOCK = 64;
}

Decoder::Decoder(const WhisperWeights& weights, ThreadPool& pool) : w_(weights), pool_(pool) {
  const auto& d = w_.dims;
  const std::int64_t D = d.d_model, P = d.text_positions, L = d.decoder_layers;
  cross_kv_.assign(L * ENCODER_POSITIONS * 2 * D, 0.0f);
  self_k_.assign(L * P * D, 0.0f);
  self_v_.assign(L * P * D, 0.0f);
  x_.assign(P * D, 0.0f);
  h_.assign(P * D, 0.0f);
  ctx_.assign(P * D, 0.0f);
  big_.assign(P * std::max<std::int64_t>(3 * D, d.ffn), 0.0f);
  picked_.assign(P * D, 0.0f);
  scratch_.reserve(pool.size(), QUERY_BLOCK, std::max<std::int64_t>(ENCODER_POSITIONS, P));
}

void Decoder::start_window(const float* encoder_output) {
  length_ = 0;
  if (!encoder_output) return;
  const std::int64_t D = w_.dims.d_model;
  for (std::size_t l = 0; l < w_.decoder.size(); ++l) {
    const auto& kv = w_.decoder[l].cross_kv;
    apply_linear(pool_, kv, encoder_output, ENCODER_POSITIONS, &cross_kv_[l * ENCODER_POSITIONS * 2 * D]);
  }
}

void Decoder::step(std::span<const int> tokens, std::span<const int> rows, float* logits) {
  const auto& d = w_.dims;
  const std::int64_t D = d.d_model, P = d.text_positions, V = d.vocab;
  const std::int64_t n = static_cast<std::int64_t>(tokens.size());
  if (n == 0) return;
  if (length_ + n > P) {
    throw EngineError("the decoder's context of " + std::to_string(P) + " positions is full");
  }
  for (std::int64_t i = 0; i < n; ++i) {
    const int tok = tokens[i];
    if (tok < 0 || tok >= V) throw EngineError("token id " + std::to_string(tok) + " is outside the vocabulary");
    const float* p = &w_.decoder_positions[static_cast<std::size_t>(length_ + i) * D];
    float* x = &x_[i * D];
    w_.embedding_row(tok, x);
    for (std::int64_t c = 0; c < D; ++c) x[c] += p[c];
  }
  const int heads = d.decoder_heads;
  const int head_dim = static_cast<int>(D / heads);
  for (std::size_t l = 0; l < w_.decoder.size(); ++l) {
    const auto& layer = w_.decoder[l];
    float* kc = &self_k_[l * P * D];
    float* vc = &self_v_[l * P * D];

    kernels::layer_norm(pool_, x_.data(), n, D, layer.self_norm.gamma.data(), layer.self_norm.beta.data(), h_.data());
    apply_linear(pool_, layer.self_qkv, h_.data(), n, big_.data());
    for (std::int64_t i = 0; i < n; ++i) {
      std::memcpy(kc + (length_ + i) * D, &big_[i * 3 * D + D], D * sizeof(float));
      std::memcpy(vc + (length_ + i) * D, &big_[i * 3 * D + 2 * D], D * sizeof(float));
    }
    AttentionArgs sa{};
    sa.q = big_.data();
    sa.ldq = 3 * D;
    sa.k = kc;
    sa.v = vc;
    sa.ldk = sa.ldv = D;
    sa.out = ctx_.data();
    sa.ldo = D;
    sa.queries = n;
    sa.keys = length_ + n;
    sa.heads = heads;
    sa.head_dim = head_dim;
    sa.causal_offset = length_;
    attention(pool_, scratch_, sa);
    add_linear(pool_, layer.self_out, ctx_.data(), n, x_.data());

    kernels::layer_norm(pool_, x_.data(), n, D, layer.cross_norm.gamma.data(), layer.cross_norm.beta.data(), h_.data());
    apply_linear(pool_, layer.cross_q, h_.data(), n, big_.data());
    const float* ckv = &cross_kv_[l * ENCODER_POSITIONS * 2 * D];
    AttentionArgs ca{};
    ca.q = big_.data();
    ca.ldq = D;
    ca.k = ckv;
    ca.v = ckv + D;
    ca.ldk = ca.ldv = 2 * D;
    ca.out = ctx_.data();
    ca.ldo = D;
    ca.queries = n;
    ca.keys = ENCODER_POSITIONS;
    ca.heads = heads;
    ca.head_dim = head_dim;
    attention(pool_, scratch_, ca);
    add_linear(pool_, layer.cross_out, ctx_.data(), n, x_.data());

    kernels::layer_norm(pool_, x_.data(), n, D, layer.ffn_norm.gamma.data(), layer.ffn_norm.beta.data(), h_.data());
    apply_linear(pool_, layer.fc1, h_.data(), n, big_.data());
    kernels::gelu(pool_, big_.data(), n * d.ffn);
    add_linear(pool_, layer.fc2, big_.data(), n, x_.data());
  }
  length_ += static_cast<int>(n);

  // Final norm and projection only for the rows the caller needs.
  const std::int64_t r = static_cast<std::int64_t>(rows.size());
  if (r == 0) return;
  for (std::int64_t i = 0; i < r; ++i) {
    if (rows[i] < 0 || rows[i] >= n) throw EngineError("decoder row out of range");
    std::memcpy(&picked_[i * D], &x_[rows[i] * D], D * sizeof(float));
  }
  kernels::layer_norm(pool_, picked_.data(), r, D, w_.decoder_norm.gamma.data(), w_.decoder_norm.beta.data(), picked_.data());
  apply_linear(pool_, w_.output_projection(), picked_.data(), r, logits);
}

}  // namespace nalfor::whisper
