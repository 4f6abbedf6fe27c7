#pragma once
// Scalar building blocks of the element-wise loops, written so that the loops
// around them vectorise (see vector_forms.h for the forms they are built in).
#include <algorithm>
#include <bit>
#include <cstdint>
#include <limits>

namespace nalfor::whisper::simd {

// Lanes of the manual reductions: float sums and maxima are only vectorised
// when the order of operations is spelled out.
inline constexpr int LANES = 16;

// max and min by value, exactly as std::max(a, b) and std::min(a, b) choose
// (the first argument unless the second is larger / smaller), written so that
// loops around them vectorise even for the baseline instruction set, where
// std::max's reference result keeps a branch in the loop.
inline float max_of(float a, float b) { return a < b ? b : a; }
inline float min_of(float a, float b) { return b < a ? b : a; }

// Floats compared as integers: without its sign a float's bits order as its
// magnitude does, and an integer maximum vectorises where a float one does
// not. Both maxima below leave NaNs out.
inline constexpr std::int32_t INF_BITS = 0x7f800000;
inline bool is_nan_magnitude(std::int32_t magnitude_bits) { return magnitude_bits > INF_BITS; }

// A float's bits as an integer that orders as the float does (negative ones
// with their magnitude bits flipped; NaNs below everything), and back.
inline std::int32_t ordered_bits(float v) {
  const std::int32_t b = std::bit_cast<std::int32_t>(v);
  if (is_nan_magnitude(b & 0x7fffffff)) return std::numeric_limits<std::int32_t>::min();
  return b < 0 ? b ^ 0x7fffffff : b;
}
inline float from_ordered_bits(std::int32_t k) { return std::bit_cast<float>(k < 0 ? k ^ 0x7fffffff : k); }

// The largest of the lanes, halving them: a lane-by-lane chain would wait on
// each step, and it runs once per row of every attention tile.
inline std::int32_t largest_lane(std::int32_t (&lanes)[LANES]) {
  for (int w = LANES / 2; w > 0; w /= 2) {
    for (int l = 0; l < w; ++l) lanes[l] = std::max(lanes[l], lanes[l + w]);
  }
  return lanes[0];
}

// The largest x[i] of x[0, n): -infinity for none.
inline float largest(const float* x, std::int64_t n) {
  std::int32_t lanes[LANES];
  std::fill(lanes, lanes + LANES, ordered_bits(-std::numeric_limits<float>::infinity()));
  std::int64_t c = 0;
  for (; c + LANES <= n; c += LANES) {
    for (int l = 0; l < LANES; ++l) lanes[l] = std::max(lanes[l], ordered_bits(x[c + l]));
  }
  std::int32_t top = largest_lane(lanes);
  for (; c < n; ++c) top = std::max(top, ordered_bits(x[c]));
  return from_ordered_bits(top);
}

// The largest |x[i]| of x[0, n): infinity counts, 0 for none.
inline float largest_magnitude(const float* x, std::int64_t n) {
  auto bits = [](float v) {
    const std::int32_t b = std::bit_cast<std::int32_t>(v) & 0x7fffffff;
    return is_nan_magnitude(b) ? 0 : b;
  };
  std::int32_t lanes[LANES] = {};
  std::int64_t c = 0;
  for (; c + LANES <= n; c += LANES) {
    for (int l = 0; l < LANES; ++l) lanes[l] = std::max(lanes[l], bits(x[c + l]));
  }
  std::int32_t top = largest_lane(lanes);
  for (; c < n; ++c) top = std::max(top, bits(x[c]));
  return std::bit_cast<float>(top);
}

// exp(x) for x already within [-87.3, 88.3]: 2^n * exp(r) with |r| <= ln2 / 2
// and a degree-6 polynomial, about 1 ulp. Branch-free, and free of the float
// comparisons that keep GCC from vectorising a loop that also divides.
inline float exp_in_range(float x) {
  constexpr float ROUNDER = 12582912.0f;  // 1.5 * 2^23: round to nearest
  const float n = (x * 1.44269504088896341f + ROUNDER) - ROUNDER;
  float r = x - n * 0.693359375f;
  r = r - n * -2.12194440e-4f;
  float p = 1.9875691500e-4f;
  p = p * r + 1.3981999507e-3f;
  p = p * r + 8.3334519073e-3f;
  p = p * r + 4.1665795894e-2f;
  p = p * r + 1.6666665459e-1f;
  p = p * r + 5.0000001201e-1f;
  const float y = p * r * r + r + 1.0f;
  const std::int32_t bits = (static_cast<std::int32_t>(n) + 127) << 23;
  return y * std::bit_cast<float>(bits);
}

// exp(x) for x <= 0 (softmax after subtracting the row's maximum) and modest
// positive x, clamped into exp_in_range's domain.
inline float exp_approx(float x) { return exp_in_range(min_of(max_of(x, -87.3f), 88.3f)); }

}  // namespace nalfor::whisper::simd
