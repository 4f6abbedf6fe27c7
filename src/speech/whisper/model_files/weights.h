#pragma once
// The Whisper weights in float32, with every dimension taken from model.bin and
// every shape checked against them.
#include <cstdint>
#include <vector>

#include "speech/whisper/model_files/model_bin.h"

namespace nalfor::whisper {

struct Dims {
  int n_mels = 0;
  int d_model = 0;
  int encoder_heads = 0;
  int decoder_heads = 0;
  int encoder_layers = 0;
  int decoder_layers = 0;
  int ffn = 0;
  int vocab = 0;
  int audio_positions = 0;  // rows of the encoder's position table
  int text_positions = 0;   // rows of the decoder's position table
};

struct LinearW {
  std::vector<float> w;  // [out, in]
  std::vector<float> b;  // [out] or empty
  int out = 0;
  int in = 0;
};

struct NormW {
  std::vector<float> gamma, beta;
};

struct ConvW {
  std::vector<float> w;  // [out, in, 3]
  std::vector<float> b;
  int out = 0;
  int in = 0;
};

struct EncoderLayerW {
  NormW attn_norm;
  LinearW qkv;  // fused [3d, d]
  LinearW attn_out;
  NormW ffn_norm;
  LinearW fc1, fc2;
};

struct DecoderLayerW {
  NormW self_norm;
  LinearW self_qkv;
  LinearW self_out;
  NormW cross_norm;
  LinearW cross_q;
  LinearW cross_kv;  // fused [2d, d]
  LinearW cross_out;
  NormW ffn_norm;
  LinearW fc1, fc2;
};

struct WhisperWeights {
  Dims dims;
  ConvW conv1, conv2;
  std::vector<float> encoder_positions;  // [audio_positions, d]
  std::vector<EncoderLayerW> encoder;
  NormW encoder_norm;
  std::vector<float> embeddings;         // [vocab, d]
  std::vector<float> decoder_positions;  // [text_positions, d]
  std::vector<DecoderLayerW> decoder;
  NormW decoder_norm;
  std::vector<float> projection;  // [vocab, d]; empty when tied to the embeddings

  const float* output_projection() const { return projection.empty() ? embeddings.data() : projection.data(); }
  std::size_t parameter_bytes() const;
};

// Throws EngineError naming model.bin and the missing or misshapen variable.
// Variables are released from `bin` as they are converted.
WhisperWeights build_weights(ModelBin& bin);

}  // namespace nalfor::whisper
