#pragma once
// The Whisper weights, with every dimension taken from model.bin and every
// shape checked against them. Linear layers and the token embedding are kept
// in float32 or, for the int8 compute type, as int8 rows with one scale each;
// convolutions, norms, biases and positions always stay in float32.
#include <cstdint>
#include <vector>

#include "speech/whisper/model_files/model_bin.h"
#include "speech/whisper/ops/bulk_memory.h"
#include "speech/whisper/whisper.h"

namespace nalfor::whisper {

class ThreadPool;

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
  std::vector<float> w;  // [out, in] in float32; empty when quantized
  // int8: W[o, :] ~= q[o, :] / scale[o], symmetric, |q| <= 127.
  BulkVector<std::int8_t> q;               // [out, in]
  std::vector<float> scale;                // [out]
  std::vector<std::int32_t> compensation;  // [out]: -128 * sum(q[o, :]), for u8 activations
  std::vector<float> b;                    // [out] or empty
  int out = 0;
  int in = 0;

  bool quantized() const { return !q.empty(); }
  bool empty() const { return out == 0; }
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
  LinearW embeddings;                    // [vocab, d], no bias
  std::vector<float> decoder_positions;  // [text_positions, d]
  std::vector<DecoderLayerW> decoder;
  NormW decoder_norm;
  LinearW projection;  // [vocab, d]; empty() when tied to the embeddings
  ComputeType compute = ComputeType::float32;

  const LinearW& output_projection() const { return projection.empty() ? embeddings : projection; }
  // Row `token` of the embedding in float32 (dequantized when int8) into out[d].
  void embedding_row(int token, float* out) const;
  std::size_t parameter_bytes() const;
};

// Throws EngineError naming model.bin and the missing or misshapen variable.
// Variables are released from `bin` as they are converted, so that a model
// read lazily never holds its file and its converted weights at once.
// With a pool, the rows of each matrix are converted on its threads.
WhisperWeights build_weights(ModelBin& bin, ComputeType compute = ComputeType::float32, ThreadPool* pool = nullptr);

// Per-row symmetric int8 form of a float [rows, cols] matrix, one row at a time.
void quantize_row(const float* w, int cols, std::int8_t* q, float* scale);

}  // namespace nalfor::whisper
