#pragma once
// What bounds a decoder step: it reads every decoder weight, the window's
// cross-attention keys and values and the self-attention cache once, and does
// little arithmetic on each byte. These give the bytes and the machine's read
// rate, so that a step can be set against the time that reading takes.
#include <cstdint>

#include "speech/whisper/model_files/weights.h"

namespace nalfor::whisper::bench {

struct StepBytes {
  double weights = 0;   // the decoder layers' products and the output projection
  double cross_kv = 0;  // keys and values of the 1500 encoder positions, every layer
  double self_kv = 0;   // keys and values of the tokens so far, every layer
  double total() const { return weights + cross_kv + self_kv; }
};

// A greedy step at position `length` (the tokens already in the cache).
StepBytes decoder_step_bytes(const WhisperWeights& weights, int length);

// Bytes per second that `threads` threads read from memory together, streaming
// through a buffer far larger than the caches; the best of a few passes.
double read_bandwidth(int threads);

}  // namespace nalfor::whisper::bench
