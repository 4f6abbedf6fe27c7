#pragma once
// Linear layers as the encoder and decoder use them. Every product with a
// layer's weights goes through here, so the weights' stored form (float32 or
// quantized) is this file's concern alone.
#include <cstdint>

#include "speech/whisper/model_files/weights.h"

namespace nalfor::whisper {

class ThreadPool;

// y[m, out] = x[m, in] * W^T + b
void apply_linear(ThreadPool& pool, const LinearW& layer, const float* x, std::int64_t m, float* y);

// y[m, out] += x[m, in] * W^T + b: an output projection added onto the residual stream.
void add_linear(ThreadPool& pool, const LinearW& layer, const float* x, std::int64_t m, float* y);

}  // namespace nalfor::whisper
