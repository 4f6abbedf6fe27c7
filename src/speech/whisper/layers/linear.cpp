#include "speech/whisper/layers/linear.h"

#include <algorithm>

#include "speech/whisper/ops/gemm.h"
#include "speech/whisper/ops/kernels.h"
#include "speech/whisper/ops/quantize.h"
#include "speech/whisper/ops/thread_pool.h"

namespace nalfor::whisper {

namespace {

std::size_t round_up(std::size_t bytes) { return (bytes + 63) / 64 * 64; }

// Activations quantized per row on the fly, an integer product with the int8
// weights, and the result scaled back to float with the bias added.
void int8_linear(ThreadPool& pool, const LinearW& l, const float* x, std::int64_t m, float* y, bool accumulate) {
  const std::int64_t k = l.in, n = l.out;
  const bool u8 = gemm::int8_unsigned_activations();
  const float* bias = l.b.empty() ? nullptr : l.b.data();
  const std::int32_t* comp = l.compensation.empty() ? nullptr : l.compensation.data();
  const int threads = pool.size();

  if (m >= 4 * threads) {
    // Many rows (the encoder, the cross-attention keys): each task takes a
    // band of rows through all three steps against the whole of W.
    const std::int64_t band = (m + threads - 1) / threads;
    pool.run(threads, [&](int t) {
      const std::int64_t r0 = t * band, rows = std::min(m, r0 + band) - r0;
      if (rows <= 0) return;
      const std::size_t qbytes = round_up(static_cast<std::size_t>(rows * k));
      const std::size_t sbytes = round_up(static_cast<std::size_t>(rows) * sizeof(float));
      const std::size_t cbytes = accumulate ? static_cast<std::size_t>(rows * n) * sizeof(std::int32_t) : 0;
      auto* base = static_cast<std::byte*>(pool.scratch(t, qbytes + sbytes + cbytes));
      auto* q = reinterpret_cast<std::int8_t*>(base);
      auto* scale = reinterpret_cast<float*>(base + qbytes);
      // Without accumulation the int32 results go straight into y (same size)
      // and are converted in place.
      auto* c = accumulate ? reinterpret_cast<std::int32_t*>(base + qbytes + sbytes)
                           : reinterpret_cast<std::int32_t*>(y + r0 * n);
      quant::quantize_rows(x + r0 * k, rows, k, u8, q, scale);
      gemm::gemm_s8_serial(rows, n, k, q, k, l.q.data(), k, comp, c, n);
      quant::dequantize_rows(c, rows, n, scale, l.scale.data(), bias, accumulate, y + r0 * n);
    });
    return;
  }

  // Few rows (decoding steps): quantize them here, split the columns.
  const std::size_t qbytes = round_up(static_cast<std::size_t>(m * k));
  const std::size_t sbytes = round_up(static_cast<std::size_t>(m) * sizeof(float));
  auto* base = static_cast<std::byte*>(pool.scratch(0, qbytes + sbytes + static_cast<std::size_t>(m * n) * 4));
  auto* q = reinterpret_cast<std::int8_t*>(base);
  auto* scale = reinterpret_cast<float*>(base + qbytes);
  auto* c = reinterpret_cast<std::int32_t*>(base + qbytes + sbytes);
  quant::quantize_rows(x, m, k, u8, q, scale);
  const std::int64_t blocks = (n + 15) / 16;
  pool.parallel_for(
      blocks, std::max<std::int64_t>(1, 2048 / std::max<std::int64_t>(1, k)), [&](std::int64_t b0, std::int64_t b1) {
        const std::int64_t j0 = b0 * 16, j1 = std::min(n, b1 * 16), w = j1 - j0;
        gemm::gemm_s8_serial(m, w, k, q, k, l.q.data() + j0 * k, k, comp ? comp + j0 : nullptr, c + j0, n);
        for (std::int64_t i = 0; i < m; ++i) {
          quant::dequantize_rows(c + i * n + j0, 1, w, scale + i, l.scale.data() + j0, bias ? bias + j0 : nullptr,
                                 accumulate, y + i * n + j0);
        }
      });
}

}  // namespace

void apply_linear(ThreadPool& pool, const LinearW& layer, const float* x, std::int64_t m, float* y) {
  if (layer.quantized()) {
    int8_linear(pool, layer, x, m, y, false);
    return;
  }
  gemm::linear(pool, x, m, layer.in, layer.w.data(), layer.out, layer.b.empty() ? nullptr : layer.b.data(), y);
}

void add_linear(ThreadPool& pool, const LinearW& layer, const float* x, std::int64_t m, float* y) {
  if (layer.quantized()) {
    int8_linear(pool, layer, x, m, y, true);
    return;
  }
  gemm::sgemm(pool, false, true, m, layer.out, layer.in, 1.0f, x, layer.in, layer.w.data(), layer.in, 1.0f, y,
              layer.out);
  if (!layer.b.empty()) kernels::add_bias_rows(pool, y, m, layer.out, layer.b.data());
}

}  // namespace nalfor::whisper
