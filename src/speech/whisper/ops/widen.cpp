#include "speech/whisper/ops/widen.h"

#include <bit>
#include <cstring>

#include "speech/whisper/ops/vector_forms.h"

namespace nalfor::whisper {

// Model files are little-endian, as is every machine this engine is built for.
static_assert(std::endian::native == std::endian::little);

namespace {

NALFOR_VECTOR_BODY void widen_half_body(const std::uint8_t* bytes, std::int64_t n, float* out) {
  for (std::int64_t i = 0; i < n; ++i) {
    std::uint16_t half;
    std::memcpy(&half, bytes + 2 * i, sizeof half);
    const std::uint32_t h = half;
    const std::uint32_t magnitude = h & 0x7fffu;
    // Normal numbers re-bias the exponent (15 -> 127); infinities and NaNs
    // map exponent 31 to 255 keeping the payload; zeros and subnormals are
    // magnitude * 2^-24, exact in float. Masks rather than branches pick the
    // case, so that the loop vectorises.
    const std::uint32_t special = 0u - static_cast<std::uint32_t>(magnitude >= 0x7c00u);
    const std::uint32_t small = 0u - static_cast<std::uint32_t>(magnitude < 0x400u);
    const std::uint32_t widened = (magnitude << 13) + (112u << 23) + (special & (112u << 23));
    const std::uint32_t tiny =
        std::bit_cast<std::uint32_t>(static_cast<float>(static_cast<std::int32_t>(magnitude)) * 0x1p-24f);
    out[i] = std::bit_cast<float>(((widened & ~small) | (tiny & small)) | ((h & 0x8000u) << 16));
  }
}

NALFOR_VECTOR_BODY void widen_bfloat16_body(const std::uint8_t* bytes, std::int64_t n, float* out) {
  for (std::int64_t i = 0; i < n; ++i) {
    std::uint16_t b;
    std::memcpy(&b, bytes + 2 * i, sizeof b);
    out[i] = std::bit_cast<float>(static_cast<std::uint32_t>(b) << 16);
  }
}

}  // namespace

void widen_half(const std::uint8_t* bytes, std::int64_t n, float* out) {
  static const auto form = simd::Forms<widen_half_body>::chosen();
  form(bytes, n, out);
}

void widen_bfloat16(const std::uint8_t* bytes, std::int64_t n, float* out) {
  static const auto form = simd::Forms<widen_bfloat16_body>::chosen();
  form(bytes, n, out);
}

}  // namespace nalfor::whisper
