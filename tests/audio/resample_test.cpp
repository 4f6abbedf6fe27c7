#include "audio/resample.h"

#include <gtest/gtest.h>

#include "audio/recorder.h"

namespace {

using nalfor::audio::resample;
using Samples = std::vector<std::int16_t>;

TEST(Resample, LengthsRoundHalfToEven) {
  struct Case {
    std::size_t n;
    int from, to;
    std::size_t m;
  } cases[] = {
      {1536, 48000, 16000, 512}, {1411, 44100, 16000, 512}, {705, 22050, 16000, 512},
      {3, 48000, 16000, 1},      {1, 48000, 16000, 1},      {5, 16000, 24000, 8},  // 7.5 -> 8
      {3, 16000, 24000, 4},                                                        // 4.5 -> 4
      {0, 48000, 16000, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(nalfor::audio::resampled_length(c.n, c.from, c.to), c.m) << c.n << " " << c.from;
    EXPECT_EQ(resample(Samples(c.n, 1), c.from, c.to).size(), c.m);
  }
}

TEST(Resample, InterpolatesLinearlyAndTruncatesTowardZero) {
  struct Case {
    Samples in;
    int from, to;
    Samples out;
  } cases[] = {
      // Down by three: every third sample from the first.
      {{0, 1, 2, 3, 4, 5, 6, 7, 8}, 48000, 16000, {0, 3, 6}},
      // Up by two: midpoints, and the last sample held past the end.
      {{0, 10, -10, 100}, 8000, 16000, {0, 5, 10, 0, -10, 45, 100, 100}},
      // -1.5 and 2.5 truncate to -1 and 2.
      {{-3, 0, 5}, 8000, 16000, {-3, -1, 0, 2, 5, 5}},
      // Extremes stay in range.
      {{-32768, 32767}, 8000, 16000, {-32768, 0, 32767, 32767}},
      // Same rate: unchanged.
      {{7, -7, 9}, 16000, 16000, {7, -7, 9}},
      // A single sample up-converted repeats.
      {{42}, 16000, 48000, {42, 42, 42}},
      {{}, 44100, 16000, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(resample(c.in, c.from, c.to), c.out);
  }
}

TEST(Resample, ThePositionsOfA44100BlockAreSpreadOverTheBlock) {
  Samples block(1411);
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<std::int16_t>(i * 10);
  Samples out = resample(block, 44100, 16000);
  ASSERT_EQ(out.size(), 512u);
  for (std::size_t j = 0; j < out.size(); ++j) {
    double p = static_cast<double>(j) * 1411.0 / 512.0;
    ASSERT_EQ(out[j], static_cast<std::int16_t>(p * 10.0)) << j;
  }
}

}  // namespace
