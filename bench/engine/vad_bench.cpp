// Cost of voice-activity detection per minute of audio, and a look at what the
// detector sees in given WAV files.
//   whisper_vad_bench                 timing on a minute of generated audio
//   whisper_vad_bench [--min-silence-ms N] [--pad-ms N] FILE.wav...
//                                     the speech spans found in each file
//   whisper_vad_bench --frames FILE   every frame's features and probability
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "audio/engine_input.h"
#include "speech/whisper/vad/speech_probability.h"
#include "speech/whisper/vad/speech_spans.h"

namespace {

using namespace nalfor::whisper;

// A minute of voiced bursts (harmonics of a gliding pitch) between pauses,
// over low noise: busy enough that every stage of the detector works.
std::vector<float> generated_minute() {
  std::mt19937 rng(5);
  std::normal_distribution<float> noise(0.0f, 0.003f);
  std::uniform_real_distribution<float> u(0.0f, 1.0f);
  std::vector<float> x(60 * 16000);
  for (float& v : x) v = noise(rng);
  std::size_t pos = 8000;
  while (pos < x.size()) {
    const std::size_t len = static_cast<std::size_t>((0.2f + 0.8f * u(rng)) * 16000);
    const float f0 = 90.0f + 150.0f * u(rng);
    double phase = 0.0;
    for (std::size_t i = 0; i < len && pos + i < x.size(); ++i) {
      phase += 2.0 * std::numbers::pi * f0 * (1.0 + 0.2 * i / len) / 16000.0;
      double v = 0.0;
      for (int k = 1; k < 10; ++k) v += std::sin(k * phase) / k;
      x[pos + i] += static_cast<float>(0.2 * v * std::sin(std::numbers::pi * i / len));
    }
    pos += len + static_cast<std::size_t>((0.1f + 1.5f * u(rng)) * 16000);
  }
  return x;
}

double since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::strcmp(argv[1], "--frames") == 0) {
    const auto x = nalfor::audio::read_audio(argv[2]);
    std::vector<vad::FrameFeatures> f;
    const auto p = vad::speech_probabilities(x, &f);
    for (std::size_t i = 0; i < p.size(); ++i) {
      std::printf("%7.3f snr %6.2f harm %5.2f raw %5.2f p %5.2f %s\n", i * vad::FRAME_SAMPLES / 16000.0, f[i].snr_db,
                  f[i].harmonicity, f[i].raw, p[i], p[i] >= 0.5f ? "#" : (p[i] >= 0.35f ? "+" : ""));
    }
    return 0;
  }
  if (argc >= 2) {
    VadOptions options;
    for (int i = 1; i < argc; ++i) {
      if (i + 1 < argc && std::strcmp(argv[i], "--min-silence-ms") == 0) {
        options.min_silence_duration_ms = std::atoi(argv[++i]);
        continue;
      }
      if (i + 1 < argc && std::strcmp(argv[i], "--pad-ms") == 0) {
        options.speech_pad_ms = std::atoi(argv[++i]);
        continue;
      }
      const auto x = nalfor::audio::read_audio(argv[i]);
      std::printf("%s:", argv[i]);
      for (const auto& s : vad::find_speech(x, options))
        std::printf(" [%.2f, %.2f]", s.start / 16000.0, s.end / 16000.0);
      std::printf("\n");
    }
    return 0;
  }

  const auto minute = generated_minute();
  vad::find_speech(minute, VadOptions{});  // warm-up
  const int repeats = 10;
  const auto t0 = std::chrono::steady_clock::now();
  std::size_t spans = 0;
  for (int r = 0; r < repeats; ++r) spans += vad::find_speech(minute, VadOptions{}).size();
  const double per_minute = since(t0) / repeats;
  std::printf("vad: %.2f ms per minute of audio (%.0fx real time, one thread), %zu spans\n", per_minute * 1e3,
              60.0 / per_minute, spans / repeats);
  return 0;
}
