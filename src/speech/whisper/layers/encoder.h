#pragma once
// The audio encoder: two convolutions with GELU, positions, pre-norm
// transformer blocks, a final norm. Working buffers are allocated once.
#include <vector>

#include "speech/whisper/layers/attention.h"
#include "speech/whisper/model_files/weights.h"
#include "speech/whisper/ops/bulk_memory.h"

namespace nalfor::whisper {

class ThreadPool;

inline constexpr int ENCODER_POSITIONS = 1500;  // per 30 s window

class Encoder {
 public:
  Encoder(const WhisperWeights& weights, ThreadPool& pool);

  // mel: [n_mels, 3000]. Returns [1500, d_model], valid until the next call.
  const float* forward(const float* mel);

 private:
  const WhisperWeights& w_;
  ThreadPool& pool_;
  BulkVector<float> conv1_;  // [3000, d]
  BulkVector<float> x_;      // [1500, d] residual stream
  BulkVector<float> h_;      // [1500, d] normalised / attention context
  BulkVector<float> big_;    // [1500, max(3d, ffn)]; first the im2col of the convolutions
  AttentionScratch scratch_;
};

}  // namespace nalfor::whisper
