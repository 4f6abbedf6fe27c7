// Input audio: every channel mixed in, then the recorder's rate conversion.
#include <gtest/gtest.h>

#include "audio/resample.h"
#include "audio/engine_input.h"

namespace nalfor::audio {
namespace {

TEST(AudioInput, MixesAllChannelsDown) {
  struct Case {
    int channels;
    std::vector<std::int16_t> interleaved;
    std::vector<std::int16_t> mono;
  };
  const Case cases[] = {
      {1, {5, -7, 32767}, {5, -7, 32767}},
      {2, {1000, -1000, 3, 4, -3, -4}, {0, 3, -3}},          // opposite channels cancel; truncation toward zero
      {2, {32767, 32767, -32768, -32768}, {32767, -32768}},  // no overflow at full scale
      {3, {3, 6, 9, 0, 0, 1}, {6, 0}},
  };
  for (const auto& c : cases) {
    Pcm16 audio{16000, c.channels, c.interleaved};
    EXPECT_EQ(mix_down(audio), c.mono) << c.channels << " channels";
  }
}

TEST(AudioInput, ConvertsToSixteenKilohertzLikeTheRecorder) {
  // 48 kHz stereo: the right channel is silent, so the mix is half the left one.
  Pcm16 audio{48000, 2, {}};
  std::vector<std::int16_t> half;
  for (int i = 0; i < 4800; ++i) {
    const auto v = static_cast<std::int16_t>((i % 200) * 100 - 10000);
    audio.samples.push_back(v);
    audio.samples.push_back(0);
    half.push_back(static_cast<std::int16_t>(v / 2));
  }
  const std::vector<float> got = to_engine_input(audio);
  const std::vector<std::int16_t> want = resample(half, 48000, 16000);
  ASSERT_EQ(got.size(), 1600u);
  ASSERT_EQ(want.size(), got.size());
  for (std::size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], want[i] / 32768.0f) << i;

  // Full scale maps onto [-1, 1).
  const auto ends = to_engine_input(Pcm16{16000, 1, {-32768, 32767}});
  EXPECT_EQ(ends[0], -1.0f);
  EXPECT_LT(ends[1], 1.0f);
  EXPECT_TRUE(to_engine_input(Pcm16{44100, 2, {}}).empty());
}

}  // namespace
}  // namespace nalfor::audio
