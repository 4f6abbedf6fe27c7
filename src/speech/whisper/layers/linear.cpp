#include "speech/whisper/layers/linear.h"

#include "speech/whisper/ops/gemm.h"
#include "speech/whisper/ops/kernels.h"

namespace nalfor::whisper {

void apply_linear(ThreadPool& pool, const LinearW& layer, const float* x, std::int64_t m, float* y) {
  gemm::linear(pool, x, m, layer.in, layer.w.data(), layer.out, layer.b.empty() ? nullptr : layer.b.data(), y);
}

void add_linear(ThreadPool& pool, const LinearW& layer, const float* x, std::int64_t m, float* y) {
  gemm::sgemm(pool, false, true, m, layer.out, layer.in, 1.0f, x, layer.in, layer.w.data(), layer.in, 1.0f, y,
              layer.out);
  if (!layer.b.empty()) kernels::add_bias_rows(pool, y, m, layer.out, layer.b.data());
}

}  // namespace nalfor::whisper
