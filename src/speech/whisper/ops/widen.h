#pragma once
// 16-bit floats of a model file (little-endian bytes) widened to float32 in
// bulk. Same results as half_to_float / bfloat16_to_float, bit for bit, but in
// loops the compiler can vectorise: loading a model widens every weight.
#include <cstdint>

namespace nalfor::whisper {

void widen_half(const std::uint8_t* bytes, std::int64_t n, float* out);
void widen_bfloat16(const std::uint8_t* bytes, std::int64_t n, float* out);

}  // namespace nalfor::whisper
