#include "decoder_traffic.h"

#include <algorithm>
#include <chrono>
#include <vector>

#include "speech/whisper/layers/encoder.h"
#include "speech/whisper/ops/thread_pool.h"

namespace nalfor::whisper::bench {
namespace {

double linear_bytes(const LinearW& l) {
  const double vectors = static_cast<double>(l.scale.size() + l.compensation.size() + l.b.size()) * 4.0;
  return l.quantized() ? static_cast<double>(l.q.size()) + vectors : static_cast<double>(l.w.size()) * 4.0 + vectors;
}

volatile std::uint64_t sink = 0;

}  // namespace

StepBytes decoder_step_bytes(const WhisperWeights& w, int length) {
  StepBytes bytes;
  for (const DecoderLayerW& layer : w.decoder) {
    // cross_kv runs once per window, not per step.
    for (const LinearW* l :
         {&layer.self_qkv, &layer.self_out, &layer.cross_q, &layer.cross_out, &layer.fc1, &layer.fc2}) {
      bytes.weights += linear_bytes(*l);
    }
  }
  bytes.weights += linear_bytes(w.output_projection());
  const double layers = static_cast<double>(w.decoder.size()), row = static_cast<double>(w.dims.d_model) * 4.0;
  // int8 models keep the cross-attention keys and values in 16-bit floats.
  const double cross_row = w.compute == ComputeType::int8 ? row / 2.0 : row;
  bytes.cross_kv = layers * ENCODER_POSITIONS * 2.0 * cross_row;
  bytes.self_kv = layers * (length + 1) * 2.0 * row;
  return bytes;
}

double read_bandwidth(int threads) {
  // The engine's own pool, so that the same threads read as in a step.
  ThreadPool pool(threads);
  threads = pool.size();
  const std::size_t words = std::size_t{64} << 20;  // 512 MiB of 8-byte words
  std::vector<std::uint64_t> buffer(words, 1);
  std::vector<std::uint64_t> sums(static_cast<std::size_t>(threads) * 8, 0);  // a cache line each
  double best = 0.0;
  for (int pass = 0; pass < 5; ++pass) {
    const auto t0 = std::chrono::steady_clock::now();
    pool.run(threads, [&](int t) {
      const std::size_t begin = words * t / threads, end = words * (t + 1) / threads;
      // Four independent sums, so that the loop is bound by the loads alone.
      std::uint64_t s0 = 0, s1 = 0, s2 = 0, s3 = 0;
      for (std::size_t i = begin; i + 4 <= end; i += 4) {
        s0 += buffer[i];
        s1 += buffer[i + 1];
        s2 += buffer[i + 2];
        s3 += buffer[i + 3];
      }
      sums[static_cast<std::size_t>(t) * 8] = s0 + s1 + s2 + s3;
    });
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::uint64_t total = 0;
    for (int t = 0; t < threads; ++t) total += sums[static_cast<std::size_t>(t) * 8];
    sink = total;  // the sums are used, so the reads stay
    best = std::max(best, static_cast<double>(words) * 8.0 / seconds);
  }
  return best;
}

}  // namespace nalfor::whisper::bench
