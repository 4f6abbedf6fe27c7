#pragma once
// Activation and weight quantization of the int8 compute type: symmetric, one
// scale per row, scale = 127 / max|row| (1 for an all-zero row), values
// rounded half to even.
#include <cstdint>

namespace nalfor::whisper::quant {

// q[r, :] = round(x[r, :] * scale[r]), plus 128 stored as unsigned bytes when
// `unsigned_bytes` (the form of a u8 x s8 product).
void quantize_rows(const float* x, std::int64_t rows, std::int64_t cols, bool unsigned_bytes, std::int8_t* q,
                   float* scale);

// y[r, j] (=|+=) c[r, j] / (row_scale[r] * col_scale[j]) + bias[j] (bias may be null).
void dequantize_rows(const std::int32_t* c, std::int64_t rows, std::int64_t cols, const float* row_scale,
                     const float* col_scale, const float* bias, bool accumulate, float* y);

}  // namespace nalfor::whisper::quant
