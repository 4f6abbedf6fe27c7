#include "speech/whisper/ops/quantize.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "speech/whisper/ops/vector_forms.h"
#include "speech/whisper/ops/vector_math.h"

namespace nalfor::whisper::quant {

namespace {
// Adding and removing 1.5 * 2^23 rounds a float of magnitude < 2^22 to the
// nearest integer, ties to even (as the reference's rint), and vectorises
// where a call to nearbyint would not.
constexpr float ROUNDER = 12582912.0f;

NALFOR_VECTOR_BODY void quantize_rows_body(const float* x, std::int64_t rows, std::int64_t cols, bool unsigned_bytes,
                                           std::int8_t* q, float* scale) {
  for (std::int64_t r = 0; r < rows; ++r) {
    const float* xr = x + r * cols;
    const float amax = simd::largest_magnitude(xr, cols);
    const float s = amax == 0.0f ? 1.0f : 127.0f / amax;
    scale[r] = s;
    std::int8_t* qr = q + r * cols;
    if (unsigned_bytes) {
      auto* u = reinterpret_cast<std::uint8_t*>(qr);
      for (std::int64_t c = 0; c < cols; ++c) {
        const float v = (xr[c] * s + ROUNDER) - ROUNDER;
        u[c] = static_cast<std::uint8_t>(static_cast<std::int32_t>(v) + 128);
      }
    } else {
      for (std::int64_t c = 0; c < cols; ++c) {
        const float v = (xr[c] * s + ROUNDER) - ROUNDER;
        qr[c] = static_cast<std::int8_t>(static_cast<std::int32_t>(v));
      }
    }
  }
}

NALFOR_VECTOR_BODY void dequantize_rows_body(const std::int32_t* c, std::int64_t rows, std::int64_t cols,
                                             const float* row_scale, const float* col_scale, const float* bias,
                                             bool accumulate, float* y) {
  for (std::int64_t r = 0; r < rows; ++r) {
    const float inv_row = 1.0f / row_scale[r];
    const std::int32_t* cr = c + r * cols;
    float* yr = y + r * cols;
    // c and y may be the same memory (int32 results converted in place): each
    // element is read before it is written.
    for (std::int64_t j = 0; j < cols; ++j) {
      std::int32_t ci;
      std::memcpy(&ci, cr + j, sizeof ci);
      float v = static_cast<float>(ci) * inv_row / col_scale[j];
      if (bias) v += bias[j];
      if (accumulate) v += yr[j];
      std::memcpy(yr + j, &v, sizeof v);
    }
  }
}

}  // namespace

void quantize_rows(const float* x, std::int64_t rows, std::int64_t cols, bool unsigned_bytes, std::int8_t* q,
                   float* scale) {
  static const auto form = simd::Forms<quantize_rows_body>::chosen();
  form(x, rows, cols, unsigned_bytes, q, scale);
}

void dequantize_rows(const std::int32_t* c, std::int64_t rows, std::int64_t cols, const float* row_scale,
                     const float* col_scale, const float* bias, bool accumulate, float* y) {
  static const auto form = simd::Forms<dequantize_rows_body>::chosen();
  form(c, rows, cols, row_scale, col_scale, bias, accumulate, y);
}

}  // namespace nalfor::whisper::quant
