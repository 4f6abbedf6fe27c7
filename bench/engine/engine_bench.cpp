// Prints the engine's figures for one model directory, compute type and
// thread count: load time, features for 5 s and 30 s, encoder per 30 s window,
// decoder per token, a 5 s utterance end to end with 20 tokens, peak memory.
// Run once per model, compute type and thread count (see run.sh), so that the
// peak memory is the model's own.
//   whisper_engine_bench MODEL_DIR THREADS [COMPUTE_TYPE] [ENCODER_RUNS] [DECODER_TOKENS]
//   whisper_engine_bench --gemm-peak THREADS
//   whisper_engine_bench --attention THREADS [RUNS]
// The second form measures the GEMM backend's peak on large square products
// (float32 and int8), the yardstick for the encoder's figures; the third the
// encoder's attention alone at the tiny, base and small shapes.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "decoder_traffic.h"

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#include <cpuid.h>
#elif defined(_MSC_VER)
#include <intrin.h>
#endif

#include "platform/process_usage.h"
#include "speech/whisper/features/log_mel.h"
#include "speech/whisper/layers/decoder.h"
#include "speech/whisper/layers/encoder.h"
#include "speech/whisper/layers/linear.h"
#include "speech/whisper/model_files/weights.h"
#include "speech/whisper/ops/gemm.h"
#include "speech/whisper/ops/kernels.h"
#include "speech/whisper/ops/thread_pool.h"
#include "speech/whisper/ops/vector_forms.h"
#include "speech/whisper/whisper_internal.h"

using namespace nalfor::whisper;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// Process CPU time as well as wall time: on a shared, busy machine the CPU
// time (divided by the thread count) is the steadier figure.
double cpu_ms() { return 1000.0 * nalfor::platform::cpu_seconds(); }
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

// What handing out one job costs: a decoding step runs dozens of small jobs
// (a few microseconds of work per thread each), so the pool's own round trip
// is part of every step.
void pool_figure(ThreadPool& pool) {
  constexpr int JOBS = 20000;
  std::vector<double> us;
  for (int r = 0; r < 5; ++r) {
    const double ms = median_ms(1, [&] {
      for (int j = 0; j < JOBS; ++j) pool.run(pool.size(), [](int) {});
    });
    us.push_back(1000.0 * ms / JOBS);
  }
  std::sort(us.begin(), us.end());
  std::printf("  pool: an empty job on %d threads takes %.2f / %.2f / %.2f us (min / median / max of 5 x %d)\n",
              pool.size(), us.front(), us[us.size() / 2], us.back(), JOBS);
}

// Square products through the same calls and the same pool as the layers.
int gemm_peak(int threads) {
  ThreadPool pool(threads);
  const std::int64_t n = 1536;
  std::mt19937 rng(3);
  std::normal_distribution<float> nd;
  std::vector<float> a(n * n), b(n * n), c(n * n);
  for (auto& x : a) x = nd(rng);
  for (auto& x : b) x = 0.05f * nd(rng);
  LinearW f;
  f.out = f.in = static_cast<int>(n);
  f.w = b;
  LinearW q;
  q.out = q.in = static_cast<int>(n);
  q.q.resize(n * n);
  q.scale.resize(n);
  for (std::int64_t r = 0; r < n; ++r) quantize_row(&b[r * n], static_cast<int>(n), &q.q[r * n], &q.scale[r]);
  if (gemm::int8_unsigned_activations()) {
    q.compensation.assign(n, 0);
    for (std::int64_t r = 0; r < n; ++r) {
      for (std::int64_t k = 0; k < n; ++k) q.compensation[r] -= 128 * q.q[r * n + k];
    }
  }
  const double ops = 2.0 * n * n * n;
  // Rates by wall time, and by CPU time per thread (steadier on a busy machine).
  const double fl = median_ms(5, [&] { apply_linear(pool, f, a.data(), n, c.data()); });
  const double fl_cpu = last_cpu_ms / threads;
  const double i8 = median_ms(5, [&] { apply_linear(pool, q, a.data(), n, c.data()); });
  const double i8_cpu = last_cpu_ms / threads;
  // The bare integer product, without quantizing and converting back.
  std::vector<std::int8_t> qa(n * n, 1);
  std::vector<std::int32_t> qc(n * n);
  const std::int64_t band = (n + threads - 1) / threads;
  const double raw = median_ms(5, [&] {
    pool.run(threads, [&](int t) {
      const std::int64_t r0 = t * band, rows = std::min(n, r0 + band) - r0;
      gemm::gemm_s8_serial(rows, n, n, &qa[r0 * n], n, q.q.data(), n,
                           q.compensation.empty() ? nullptr : q.compensation.data(), &qc[r0 * n], n);
    });
  });
  const double raw_cpu = last_cpu_ms / threads;
  std::printf(
      "gemm peak, %d threads, backend %s, %lldx%lldx%lld (by wall time / by cpu time per thread):\n"
      "  float32 %.0f / %.0f GFLOP/s | int8 linear %.0f / %.0f GOP/s | int8 product alone %.0f / %.0f GOP/s\n",
      threads, gemm::backend_name(), static_cast<long long>(n), static_cast<long long>(n), static_cast<long long>(n),
      ops / fl / 1e6, ops / fl_cpu / 1e6, ops / i8 / 1e6, ops / i8_cpu / 1e6, ops / raw / 1e6, ops / raw_cpu / 1e6);
  pool_figure(pool);
  return 0;
}

// The processor's own name (CPUID's brand string), so that figures from
// different machines are not compared by mistake.
std::string cpu_name() {
  unsigned regs[12] = {};
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
  for (unsigned i = 0; i < 3; ++i) {
    if (!__get_cpuid(0x80000002u + i, &regs[4 * i], &regs[4 * i + 1], &regs[4 * i + 2], &regs[4 * i + 3])) return "?";
  }
#elif defined(_MSC_VER)
  for (int i = 0; i < 3; ++i) __cpuid(reinterpret_cast<int*>(&regs[4 * i]), static_cast<int>(0x80000002u) + i);
#else
  return "?";
#endif
  char text[sizeof regs + 1] = {};
  std::memcpy(text, regs, sizeof regs);
  std::string name(text);
  name.erase(0, name.find_first_not_of(' '));
  name.erase(name.find_last_not_of(' ') + 1);
  return name;
}

const char* form_name(simd::Form form) {
  switch (form) {
    case simd::Form::x86_64_v4:
      return "x86-64-v4";
    case simd::Form::x86_64_v3:
      return "x86-64-v3";
    case simd::Form::baseline:
      break;
  }
  return "baseline";
}

// Self-attention as the encoder runs it: queries, keys and values side by side
// in each row of qkv, the scratch sized as the encoder sizes its own.
AttentionArgs encoder_self_attention(AttentionScratch& scratch, int threads, const float* qkv, float* out,
                                     std::int64_t T, std::int64_t D, int heads) {
  scratch.reserve(threads, 64, T, D);
  AttentionArgs a{};
  a.q = qkv;
  a.k = qkv + D;
  a.v = qkv + 2 * D;
  a.ldq = a.ldk = a.ldv = 3 * D;
  a.out = out;
  a.ldo = D;
  a.queries = a.keys = T;
  a.heads = heads;
  a.head_dim = static_cast<int>(D / heads);
  return a;
}

// One encoder layer's attention over a 30 s window (1500 positions, heads of
// 64) for the tiny, base and small head counts, on activations laid out as the
// encoder keeps them (queries, keys and values side by side in one row).
int attention_figure(int threads, int runs) {
  ThreadPool pool(threads);
  std::printf("attention alone, %d threads, %s, vector form %s, ms per layer (min / median / max of %d; cpu median):\n",
              threads, cpu_name().c_str(), form_name(simd::chosen_form()), runs);
  const std::int64_t T = ENCODER_POSITIONS;
  const int head_dim = 64;
  for (int heads : {6, 8, 12}) {
    const std::int64_t D = std::int64_t{heads} * head_dim;
    std::mt19937 rng(11);
    std::normal_distribution<float> nd(0.0f, 0.5f);
    std::vector<float> qkv(T * 3 * D), out(T * D);
    for (auto& x : qkv) x = nd(rng);
    AttentionScratch scratch;
    const AttentionArgs a = encoder_self_attention(scratch, threads, qkv.data(), out.data(), T, D, heads);
    attention(pool, scratch, a);  // warm-up: scratch memory, code
    std::vector<double> wall, cpu;
    for (int i = 0; i < runs; ++i) {
      const auto t0 = Clock::now();
      const double c0 = cpu_ms();
      attention(pool, scratch, a);
      wall.push_back(ms_since(t0));
      cpu.push_back(cpu_ms() - c0);
    }
    std::sort(wall.begin(), wall.end());
    std::sort(cpu.begin(), cpu.end());
    const double flops = 4.0 * T * T * D;
    std::printf(
        "  %2d heads (d_model %4lld): %6.2f / %6.2f / %6.2f ms (cpu %6.2f ms) | %.0f GFLOP/s by median wall time\n",
        heads, static_cast<long long>(D), wall.front(), wall[wall.size() / 2], wall.back(), cpu[cpu.size() / 2],
        flops / wall[wall.size() / 2] / 1e6);
  }
  return 0;
}

// Multiply-adds of one 30 s window, split as the peak is measured.
struct EncoderWork {
  double linear = 0, other = 0;  // operations (2 per multiply-add)
};
EncoderWork encoder_work(const Dims& d) {
  const double T = ENCODER_POSITIONS, D = d.d_model, F = WINDOW_FRAMES;
  EncoderWork w;
  w.other = 2.0 * (F * d.n_mels * 3 * D + T * D * 3 * D);  // convolutions
  w.linear = 2.0 * d.encoder_layers * T * (3 * D * D + D * D + 2 * D * d.ffn);
  w.other += 2.0 * d.encoder_layers * 2 * T * T * D;  // attention
  return w;
}

// Where one 30 s window's encoder time goes: each kind of step run alone on
// the model's own layer-0 weights, as many times as a window runs it, in wall
// milliseconds for the whole window (median of three). Wall time, because the
// Windows clock of process CPU time ticks in 15.6 ms steps.
void encoder_breakdown(ModelInternals& model, int threads) {
  ThreadPool pool(threads);
  const auto& w = model.weights();
  const auto& d = w.dims;
  const std::int64_t T = ENCODER_POSITIONS, D = d.d_model, L = d.encoder_layers, F = WINDOW_FRAMES;
  const auto& layer = w.encoder[0];
  std::vector<float> x(T * std::max<std::int64_t>(3 * D, d.ffn)), y(T * std::max<std::int64_t>(3 * D, d.ffn));
  std::vector<float> cols(std::max<std::int64_t>(F * 3 * d.n_mels, T * 3 * D)), conv(F * D);
  std::mt19937 rng(5);
  std::normal_distribution<float> nd;
  for (auto& v : x) v = nd(rng);
  for (auto& v : cols) v = nd(rng);
  auto window_ms = [&](std::int64_t times, auto&& f) {
    return median_ms(3, [&] {
      for (std::int64_t i = 0; i < times; ++i) f();
    });
  };
  const double qkv = window_ms(L, [&] { apply_linear(pool, layer.qkv, x.data(), T, y.data()); });
  const double out = window_ms(L, [&] { add_linear(pool, layer.attn_out, x.data(), T, y.data()); });
  const double fc1 = window_ms(L, [&] { apply_linear(pool, layer.fc1, x.data(), T, y.data()); });
  const double fc2 = window_ms(L, [&] { add_linear(pool, layer.fc2, x.data(), T, y.data()); });
  AttentionScratch scratch;
  const AttentionArgs a = encoder_self_attention(scratch, threads, x.data(), y.data(), T, D, d.encoder_heads);
  for (std::int64_t i = 0; i < T * 3 * D; ++i) x[i] *= 0.1f;
  const double att = window_ms(L, [&] { attention(pool, scratch, a); });
  const double norm = window_ms(2 * L, [&] {
    kernels::layer_norm(pool, x.data(), T, D, layer.attn_norm.gamma.data(), layer.attn_norm.beta.data(), y.data());
  });
  const double gelu = window_ms(L, [&] { kernels::gelu(pool, y.data(), T * d.ffn); });
  const double convs = window_ms(1, [&] {
    gemm::linear(pool, cols.data(), F, d.n_mels * 3, w.conv1.w.data(), D, w.conv1.b.data(), conv.data());
    gemm::linear(pool, cols.data(), T, D * 3, w.conv2.w.data(), D, w.conv2.b.data(), conv.data());
  });
  std::printf(
      "  encoder steps, ms per window: q/k/v %.0f, attention out %.0f, ffn in %.0f, ffn out %.0f | "
      "attention %.0f | layer norms %.0f | gelu %.0f | convolution products %.0f\n",
      qkv, out, fc1, fc2, att, norm, gelu, convs);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::strcmp(argv[1], "--gemm-peak") == 0) return gemm_peak(std::atoi(argv[2]));
  if (argc >= 3 && std::strcmp(argv[1], "--attention") == 0) {
    return attention_figure(std::atoi(argv[2]), argc > 3 ? std::max(1, std::atoi(argv[3])) : 20);
  }
  if (argc < 3) {
    std::fprintf(stderr,
                 "usage: whisper_engine_bench MODEL_DIR THREADS [COMPUTE_TYPE] [ENCODER_RUNS] [DECODER_TOKENS]\n"
                 "       whisper_engine_bench --gemm-peak THREADS\n"
                 "       whisper_engine_bench --attention THREADS [RUNS]\n");
    return 2;
  }
  const std::string dir = argv[1];
  const int threads = std::atoi(argv[2]);
  const std::string compute = argc > 3 ? argv[3] : "int8";
  const int enc_runs = argc > 4 ? std::atoi(argv[4]) : 3;
  const int dec_tokens = argc > 5 ? std::atoi(argv[5]) : 64;

  // Page faults per phase: fresh memory costs one fault per page touched,
  // 4 KiB pages unless the system backs a buffer with large ones.
  using nalfor::platform::page_faults;
  std::uint64_t faults = page_faults();
  const auto faults_since = [&faults] {
    const std::uint64_t now = page_faults(), d = now - faults;
    faults = now;
    return static_cast<unsigned long long>(d);
  };
  auto t0 = Clock::now();
  auto model = load_model_internal(dir, {"cpu", parse_compute_type(compute), threads});
  const double load_ms = ms_since(t0);
  const auto load_faults = faults_since();
  const Dims dims = model->weights().dims;  // a copy: the model is released before the report

  const auto a5 = noise_audio(5.0), a30 = noise_audio(30.0);
  const double feat5 = median_ms(5, [&] { compute_log_mel(a5, dims.n_mels); });
  const double feat30 = median_ms(5, [&] { compute_log_mel(a30, dims.n_mels); });

  LogMel mel = compute_log_mel(a30, dims.n_mels);
  std::vector<float> window(static_cast<std::size_t>(dims.n_mels) * WINDOW_FRAMES);
  mel.window(0, WINDOW_FRAMES, window.data());
  const float* enc = nullptr;
  // The first window after loading also pays for what the loading leaves to
  // first use (the backend's kernels for these shapes, scratch memory).
  faults_since();
  const double first_enc_ms = median_ms(1, [&] { enc = model->encoder().forward(window.data()); });
  const auto first_enc_faults = faults_since();
  const double enc_ms = median_ms(enc_runs, [&] { enc = model->encoder().forward(window.data()); });
  const double enc_faults = static_cast<double>(faults_since()) / std::max(1, enc_runs);
  const double enc_cpu = last_cpu_ms;
  const EncoderWork work = encoder_work(dims);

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
  // What the median step reads, at the median step's position.
  const bench::StepBytes step_bytes =
      bench::decoder_step_bytes(model->weights(), 3 + static_cast<int>(steps.size() / 2));
  const double token_ms = steps.empty() ? 0.0 : steps[steps.size() / 2];

  // A 5 s utterance end to end with exactly 20 tokens: features, one encoder
  // window, the cross-attention keys and values, the prompt, then 20 greedy
  // steps that do not stop at the end-of-text token.
  const int e2e_tokens = 20;
  faults_since();
  const double e2e_ms = median_ms(3, [&] {
    LogMel m5 = compute_log_mel(a5, dims.n_mels);
    m5.window(0, std::min(WINDOW_FRAMES, m5.content_frames()), window.data());
    dec.start_window(model->encoder().forward(window.data()));
    dec.step(prompt, std::span<const int>(&row, 1), logits.data());
    for (int i = 0; i < e2e_tokens; ++i) {
      int tok = static_cast<int>(std::max_element(logits.begin(), logits.begin() + 50257) - logits.begin());
      dec.step(std::span<const int>(&tok, 1), std::span<const int>(&zero, 1), logits.data());
    }
  });
  const double e2e_cpu = last_cpu_ms;
  const double e2e_faults = faults_since() / 3.0;
  const double peak_mb = nalfor::platform::peak_memory_bytes() / (1024.0 * 1024.0);
  // A process that has run this far has faulted: a count of 0 means that the
  // system does not keep one (Wine, for one).
  char fault_line[160] = "  page faults: not reported by the system\n";
  if (faults > 0) {
    std::snprintf(fault_line, sizeof fault_line,
                  "  page faults: load %llu | first window %llu | later windows %.0f each | end to end %.0f each\n",
                  load_faults, first_enc_faults, enc_faults, e2e_faults);
  }
  encoder_breakdown(*model, threads);  // its buffers are its own: after the peak

  // Reading and converting the weights alone, after the peak was taken (the
  // allocator keeps some of what this frees).
  const ComputeType form = model->weights().compute;
  model.reset();
  double weights_ms = 0.0;
  {
    auto tw = Clock::now();
    ModelBin bin = read_model_bin(std::filesystem::path(dir) / "model.bin", true);
    const WhisperWeights w = build_weights(bin, form);
    weights_ms = ms_since(tw);
  }

  // Last: its buffer is larger than any model's and must not count in the peak.
  const double bandwidth = bench::read_bandwidth(threads);
  const double read_once_ms = step_bytes.total() / bandwidth * 1e3;
  char traffic_line[240];
  std::snprintf(traffic_line, sizeof traffic_line,
                "  decoder step reads %.1f MB (weights %.1f, cross K/V %.1f, self K/V %.1f): %.2f ms at the %.1f GB/s "
                "that %d threads read; the step takes %.2f x that\n",
                step_bytes.total() / 1e6, step_bytes.weights / 1e6, step_bytes.cross_kv / 1e6, step_bytes.self_kv / 1e6,
                read_once_ms, bandwidth / 1e9, threads, read_once_ms > 0 ? token_ms / read_once_ms : 0.0);

  std::printf(
      "%-8s %-7s threads %d  d_model %4d  layers %2d/%2d  backend %s\n"
      "  load %8.1f ms (weights alone %.1f ms) | features 5 s %6.1f ms, 30 s %6.1f ms | encoder per 30 s window %8.1f "
      "ms (first %.1f ms; cpu %8.1f ms; "
      "linear layers %.1f G ops, conv+attention %.1f G; %.0f G ops/s by wall time, %.0f by cpu time per thread)\n"
      "  cross K/V %6.1f ms | prompt %6.1f ms | decoder per token, beam 1 %6.2f ms (median of %zu; cpu %6.2f ms mean)\n"
      "  end to end, 5 s with %d tokens %7.1f ms (cpu %7.1f ms) | peak memory %7.1f MB\n"
      "%s%s",
      std::filesystem::path(dir).filename().string().c_str(), compute.c_str(), threads, dims.d_model,
      dims.encoder_layers, dims.decoder_layers, gemm::backend_name(), load_ms, weights_ms, feat5, feat30, enc_ms,
      first_enc_ms, enc_cpu, work.linear / 1e9, work.other / 1e9, (work.linear + work.other) / enc_ms / 1e6,
      (work.linear + work.other) / (enc_cpu / threads) / 1e6, cross_ms, prompt_ms, token_ms, steps.size(), token_cpu,
      e2e_tokens, e2e_ms, e2e_cpu, peak_mb, fault_line, traffic_line);
  return 0;
}
