// Prints the engine's figures for one model directory at one thread count:
// load time, features for 5 s and 30 s, encoder per 30 s window, decoder per
// token, peak memory. Run once per model and thread count (see run.sh), so
// that the peak memory is the model's own.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <random>
#include <string>
#include <vector>

#include "cli/peak_memory.h"
#include "speech/whisper/features/log_mel.h"
#include "speech/whisper/layers/decoder.h"
#include "speech/whisper/layers/encoder.h"
#include "speech/whisper/model_files/weights.h"
#include "speech/whisper/ops/gemm.h"
#include "speech/whisper/whisper_internal.h"

using namespace nalfor::whisper;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// Process CPU time as well as wall time: on a shared, busy machine the CPU
// time (divided by the thread count) is the steadier figure.
double cpu_ms() { return 1000.0 * static_cast<double>(std::clock()) / CLOCKS_PER_SEC; }
double last_cpu_ms = 0.0;

template <typename F>
double median_ms(int runs, F&& f) {
  std::vector<double> t, c;
  for (int i = 0; i < runs; ++i) {
    auto t0 = Clock::now();
    const double c0 = cpu_ms();
    f();
    t.push_back(ms_since(t0));
    c.push_back(cpu_ms() - c0);
  }
  std::sort(t.begin(), t.end());
  std::sort(c.begin(), c.end());
  last_cpu_ms = c[c.size() / 2];
  return t[t.size() / 2];
}

std::vector<float> noise_audio(double seconds) {
  std::mt19937 rng(7);
  std::normal_distribution<float> nd(0.0f, 0.1f);
  std::vector<float> a(static_cast<std::size_t>(seconds * SAMPLE_RATE));
  for (auto& x : a) x = nd(rng);
  return a;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: whisper_engine_bench MODEL_DIR THREADS [ENCODER_RUNS] [DECODER_TOKENS]\n");
    return 2;
  }
  const std::string dir = argv[1];
  const int threads = std::atoi(argv[2]);
  const int enc_runs = argc > 3 ? std::atoi(argv[3]) : 3;
  const int dec_tokens = argc > 4 ? std::atoi(argv[4]) : 64;

  auto t0 = Clock::now();
  auto model = load_model_internal(dir, {"cpu", "float32", threads});
  const double load_ms = ms_since(t0);
  const auto& dims = model->weights().dims;

  const auto a5 = noise_audio(5.0), a30 = noise_audio(30.0);
  const double feat5 = median_ms(5, [&] { compute_log_mel(a5, dims.n_mels); });
  const double feat30 = median_ms(5, [&] { compute_log_mel(a30, dims.n_mels); });

  LogMel mel = compute_log_mel(a30, dims.n_mels);
  std::vector<float> window(static_cast<std::size_t>(dims.n_mels) * WINDOW_FRAMES);
  mel.window(0, WINDOW_FRAMES, window.data());
  const float* enc = nullptr;
  const double enc_ms = median_ms(enc_runs, [&] { enc = model->encoder().forward(window.data()); });
  const double enc_cpu = last_cpu_ms;

  Decoder& dec = model->decoder();
  const double cross_ms = median_ms(1, [&] { dec.start_window(enc); });
  std::vector<float> logits(dims.vocab);
  const int prompt[3] = {50258, 50259, 50359};
  const int row = 2;
  const double prompt_ms = median_ms(1, [&] { dec.step(prompt, std::span<const int>(&row, 1), logits.data()); });
  std::vector<double> steps;
  const int zero = 0;
  const double dec_cpu0 = cpu_ms();
  for (int i = 0; i < dec_tokens && dec.length() < dec.max_length(); ++i) {
    int tok = static_cast<int>(std::max_element(logits.begin(), logits.begin() + 50257) - logits.begin());
    auto t1 = Clock::now();
    dec.step(std::span<const int>(&tok, 1), std::span<const int>(&zero, 1), logits.data());
    steps.push_back(ms_since(t1));
  }
  const double token_cpu = steps.empty() ? 0.0 : (cpu_ms() - dec_cpu0) / static_cast<double>(steps.size());
  std::sort(steps.begin(), steps.end());
  const double token_ms = steps.empty() ? 0.0 : steps[steps.size() / 2];

  std::printf(
      "%-8s threads %d  d_model %4d  layers %2d/%2d  backend %s\n"
      "  load %8.1f ms | features 5 s %6.1f ms, 30 s %6.1f ms | encoder per 30 s window %8.1f ms (cpu %8.1f ms)\n"
      "  cross K/V %6.1f ms | prompt %6.1f ms | decoder per token %6.2f ms (median of %zu; cpu %6.2f ms mean) | peak memory %7.1f MB\n",
      std::filesystem::path(dir).filename().string().c_str(), threads, dims.d_model, dims.encoder_layers,
      dims.decoder_layers, gemm::backend_name(), load_ms, feat5, feat30, enc_ms, enc_cpu, cross_ms, prompt_ms, token_ms,
      steps.size(), token_cpu, nalfor::cli::peak_memory_bytes() / (1024.0 * 1024.0));
  return 0;
}
