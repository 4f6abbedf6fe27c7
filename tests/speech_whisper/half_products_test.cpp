// Keys and values in 16-bit floats: narrowing rounds as IEEE does (to nearest,
// ties to even, overflow to infinity, subnormals kept), and the bulk form
// agrees with the one-value form bit for bit.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "speech/whisper/ops/half.h"
#include "speech/whisper/ops/half_products.h"

namespace nalfor::whisper {
namespace {

TEST(HalfNarrowing, RoundsToNearestEvenAtEveryBoundary) {
  struct Case {
    float in;
    std::uint16_t want;
  };
  const Case cases[] = {
      {1.0f, 0x3c00},
      {-0.0f, 0x8000},
      {1.0f + 0x1p-11f, 0x3c00},             // a tie: to the even mantissa below
      {1.0f + 3 * 0x1p-11f, 0x3c02},         // a tie: to the even mantissa above
      {1.0f + 0x1p-11f + 0x1p-20f, 0x3c01},  // just past the tie
      {65504.0f, 0x7bff},                    // the largest half
      {65519.99f, 0x7bff},
      {65520.0f, 0x7c00},  // rounds past the largest: infinity
      {1e9f, 0x7c00},
      {-std::numeric_limits<float>::infinity(), 0xfc00},
      {0x1p-14f, 0x0400},             // the smallest normal
      {0x1p-14f - 0x1p-25f, 0x0400},  // a subnormal that rounds up into it
      {0x1p-24f, 0x0001},             // the smallest subnormal
      {0x1p-25f, 0x0000},             // a tie: to zero, the even one
      {1.5f * 0x1p-24f, 0x0002},      // a tie: to two units
      {-3 * 0x1p-26f, 0x8001},
      {1e-10f, 0x0000},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(half::narrow_one(c.in), c.want) << c.in;
    std::uint16_t bulk = 0;
    half::narrow(&c.in, 1, &bulk);
    EXPECT_EQ(bulk, c.want) << c.in;
  }
  const std::uint16_t nan = half::narrow_one(std::numeric_limits<float>::quiet_NaN());
  EXPECT_TRUE(std::isnan(half_to_float(nan)));
}

TEST(HalfNarrowing, EveryHalfComesBackAndBulkMatchesOneByOne) {
  std::vector<float> values;
  for (std::uint32_t h = 0; h < 0x10000; ++h) {
    const float f = half_to_float(static_cast<std::uint16_t>(h));
    if (std::isnan(f)) continue;
    ASSERT_EQ(half::narrow_one(f), h) << std::hex << h;
    values.push_back(f);
    // Halfway to the next half up, and a little either side of it.
    const float next = half_to_float(static_cast<std::uint16_t>(h + 1));
    if (h + 1 < 0x10000 && std::isfinite(next) && std::isfinite(f)) {
      const float mid = f + (next - f) / 2;
      values.insert(values.end(), {mid, std::nextafter(mid, f), std::nextafter(mid, next)});
    }
  }
  std::vector<std::uint16_t> bulk(values.size());
  half::narrow(values.data(), static_cast<std::int64_t>(values.size()), bulk.data());
  for (std::size_t i = 0; i < values.size(); ++i) {
    ASSERT_EQ(bulk[i], half::narrow_one(values[i])) << values[i];
  }
}

}  // namespace
}  // namespace nalfor::whisper
