// Log-mel features: frame counts, the filterbank and a known FFT bin. The
// comparison with the reference's features is in reference_test.cpp.
#include <gtest/gtest.h>

#include <cmath>

#include "speech/whisper/features/log_mel.h"

namespace nalfor::whisper {
namespace {

TEST(LogMel, FrameCountsFollowTheSampleCount) {
  struct Row {
    std::size_t samples;
    int frames;
  };
  for (Row r : {Row{0, 0}, Row{1, 1}, Row{40, 1}, Row{159, 1}, Row{160, 2}, Row{16000, 101}, Row{480000, 3001}}) {
    SCOPED_TRACE(r.samples);
    std::vector<float> audio(r.samples, 0.1f);
    for (std::size_t i = 0; i < audio.size(); ++i) audio[i] = std::sin(0.01f * i);
    LogMel m = compute_log_mel(audio, 80);
    EXPECT_EQ(m.frames, r.frames);
    EXPECT_EQ(m.content_frames(), std::max(0, r.frames - 1));
    for (float v : m.values) ASSERT_TRUE(std::isfinite(v));
  }
}

// Each Slaney filter is a triangle with area-normalised height; together they
// cover 0 to 8 kHz.
TEST(LogMel, FilterbankHasSlaneyShape) {
  for (int n_mels : {80, 128}) {
    auto f = mel_filters(n_mels);
    ASSERT_EQ(f.size(), static_cast<std::size_t>(n_mels) * 201);
    for (int m = 0; m < n_mels; ++m) {
      int nonzero = 0;
      for (int k = 0; k < 201; ++k) {
        ASSERT_GE(f[m * 201 + k], 0.0);
        nonzero += f[m * 201 + k] > 0;
      }
      EXPECT_GT(nonzero, 0) << m;
    }
    // The first filter rises from 0 Hz; its peak (at 1 * 8000/(n+1) mel-spaced) is below 100 Hz.
    EXPECT_EQ(f[0], 0.0);
    EXPECT_GT(f[1], 0.0);
  }
  // librosa's (and openai's) first 80-mel filter at 40 Hz: 0.02486259.
  EXPECT_NEAR(mel_filters(80)[1], 0.024862593, 1e-7);
}

// A 1 kHz tone (FFT bin 25 exactly) puts the maximum into the mel band whose
// filter weighs bin 25 most, and that value is the global maximum: (max+4)/4.
TEST(LogMel, PureToneLightsItsBand) {
  std::vector<float> tone(16000);
  for (std::size_t i = 0; i < tone.size(); ++i)
    tone[i] = 0.5f * std::sin(2.0 * 3.14159265358979 * 1000.0 * i / 16000.0);
  LogMel m = compute_log_mel(tone, 80);
  auto f = mel_filters(80);
  int band = 0;
  for (int b = 1; b < 80; ++b) {
    if (f[b * 201 + 25] > f[band * 201 + 25]) band = b;
  }
  const int t = 50;
  int best = 0;
  for (int b = 1; b < 80; ++b) {
    if (m.values[b * m.frames + t] > m.values[best * m.frames + t]) best = b;
  }
  EXPECT_EQ(best, band);
  // Power of the tone in bin 25: (0.5 * sum(hann) / 2)^2 = (0.5 * 200 / 2)^2;
  // the Hann window leaks a quarter of it into bins 24 and 26.
  const double power = std::pow(0.5 * 200.0 / 2.0, 2);
  const double* fb = &f[band * 201];
  const double expected = (std::log10(power * (fb[25] + 0.25 * (fb[24] + fb[26]))) + 4.0) / 4.0;
  EXPECT_NEAR(m.values[band * m.frames + t], expected, 1e-5);
  // Nothing lies more than 8 (in log10) below the maximum: (x+4)/4 spans 2.
  float lo = 1e9f, hi = -1e9f;
  for (float v : m.values) {
    lo = std::min(lo, v);
    hi = std::max(hi, v);
  }
  EXPECT_NEAR(hi - lo, 2.0f, 1e-6);
}

TEST(LogMel, WindowPadsWithZerosInTheNormalisedDomain) {
  std::vector<float> audio(1600, 0.2f);
  LogMel m = compute_log_mel(audio, 80);
  std::vector<float> w(80 * WINDOW_FRAMES, 7.0f);
  m.window(0, m.content_frames(), w.data());
  EXPECT_EQ(w[m.content_frames()], 0.0f);
  EXPECT_EQ(w[WINDOW_FRAMES - 1], 0.0f);
  EXPECT_EQ(w[0], m.values[0]);
}

}  // namespace
}  // namespace nalfor::whisper
