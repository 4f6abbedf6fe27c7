// Batched decoding, the temperature fallback's rules and its reproducibility.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "speech/whisper/decoding/fallback.h"
#include "speech/whisper/decoding/window_loop.h"
#include "speech/whisper/layers/decoder.h"
#include "speech/whisper/layers/encoder.h"
#include "speech/whisper/model_files/weights.h"
#include "speech/whisper/whisper_internal.h"
#include "test_support.h"

namespace nalfor::whisper {
namespace {

std::unique_ptr<ModelInternals> load_ml1() {
  LoadOptions lo;
  lo.compute_type = ComputeType::float32;
  lo.threads = 2;
  return load_model_internal(test::model_dir("ml1"), lo);
}

float max_abs_diff(const float* a, const float* b, int n) {
  float worst = 0.0f;
  for (int i = 0; i < n; ++i) worst = std::max(worst, std::fabs(a[i] - b[i]));
  return worst;
}

// Each sequence of a batch, its caches moved about by reorder(), gives the
// logits that sequence gives when run alone.
TEST(DecoderBatch, EverySequenceMatchesItsOwnRun) {
  if (!test::have(test::model_dir("ml1") / "model.bin")) GTEST_SKIP() << "no generated model";
  auto model = load_ml1();
  Decoder& dec = model->decoder();
  const int V = dec.vocab();
  std::vector<float> window(static_cast<std::size_t>(model->weights().dims.n_mels) * WINDOW_FRAMES, 0.1f);
  dec.start_window(model->encoder().forward(window.data()));

  const std::vector<int> prompt = {50258, 50259, 50359};
  // Step 1 gives sequences a, b, c tokens 100, 200, 300; step 2 continues
  // from b, b, a (so c's cache is dropped and b's copied) with 7, 8, 9.
  const int last = static_cast<int>(prompt.size()) - 1;
  auto run_alone = [&](const std::vector<int>& tokens) {
    dec.start_window(nullptr);
    std::vector<float> logits(V);
    dec.step(prompt, std::span<const int>(&last, 1), logits.data());
    for (int t : tokens) {
      const int row = 0;
      dec.step(std::span<const int>(&t, 1), std::span<const int>(&row, 1), logits.data());
    }
    return logits;
  };
  const std::vector<std::vector<int>> paths = {{200, 7}, {200, 8}, {100, 9}};
  std::vector<std::vector<float>> want;
  for (const auto& p : paths) want.push_back(run_alone(p));
  const std::vector<float> first_c = run_alone({300});

  dec.start_window(nullptr);
  std::vector<float> logits(static_cast<std::size_t>(V) * 3);
  dec.step(prompt, std::span<const int>(&last, 1), logits.data());
  dec.expand(3);
  dec.step_batch(std::vector<int>{100, 200, 300}, logits.data());
  EXPECT_LT(max_abs_diff(logits.data() + 2 * V, first_c.data(), V), 1e-4f);
  dec.reorder(std::vector<int>{1, 1, 0});
  dec.step_batch(std::vector<int>{7, 8, 9}, logits.data());
  EXPECT_EQ(dec.length(), static_cast<int>(prompt.size()) + 2);
  for (int s = 0; s < 3; ++s) {
    EXPECT_LT(max_abs_diff(logits.data() + static_cast<std::size_t>(s) * V, want[s].data(), V), 1e-4f)
        << "sequence " << s;
  }
  // Shrinking to one sequence keeps that sequence's cache.
  dec.reorder(std::vector<int>{2});
  const int next = 11;
  dec.step_batch(std::span<const int>(&next, 1), logits.data());
  const std::vector<float> alone_next = run_alone({100, 9, 11});
  EXPECT_LT(max_abs_diff(logits.data(), alone_next.data(), V), 1e-4f);

  EXPECT_THROW(dec.reorder(std::vector<int>{5}), EngineError);
  EXPECT_THROW(dec.step_batch(std::vector<int>{1, 2}, logits.data()), EngineError);
}

TEST(Fallback, CompressionRatioIsZlibsAtTheDefaultLevel) {
  // Values from Python's zlib.compress, as faster-whisper measures.
  EXPECT_EQ(compression_ratio(""), 0.0);
  EXPECT_DOUBLE_EQ(compression_ratio("hello world"), 11.0 / 19.0);
  EXPECT_DOUBLE_EQ(compression_ratio(" the the the the the the the the the the the the"), 3.2);
}

TEST(Fallback, WhichResultsAreDecodedAgain) {
  DecodeOptions o;  // 2.4, -1.0, 0.6
  struct Row {
    const char* what;
    double ratio, avg_logprob, no_speech;
    bool fallback;
  };
  const Row rows[] = {
      {"good", 1.5, -0.3, 0.1, false},
      {"repetitive", 2.5, -0.3, 0.1, true},
      {"unsure", 1.5, -1.2, 0.1, true},
      {"unsure but probably silence: kept for the no-speech check", 1.5, -1.2, 0.7, false},
      {"repetitive and probably silence", 2.5, -1.2, 0.7, false},
      {"sure, with a high no-speech probability", 1.5, -0.3, 0.7, false},
  };
  for (const auto& r : rows) {
    Attempt a;
    a.compression_ratio = r.ratio;
    a.generation.avg_logprob = r.avg_logprob;
    a.generation.no_speech_prob = r.no_speech;
    EXPECT_EQ(needs_fallback(a, o), r.fallback) << r.what;
  }

  // All failed: the best average log-probability under the compression
  // threshold, or among all when none is under it (the first of equals).
  auto attempts = [](std::vector<std::pair<double, double>> ratio_avg) {
    std::vector<Attempt> v;
    for (auto [ratio, avg] : ratio_avg) {
      Attempt a;
      a.compression_ratio = ratio;
      a.generation.avg_logprob = avg;
      v.push_back(a);
    }
    return v;
  };
  EXPECT_EQ(best_failed_attempt(attempts({{3.0, -0.1}, {1.0, -2.0}, {1.0, -1.5}, {1.0, -1.5}}), o), 2u);
  EXPECT_EQ(best_failed_attempt(attempts({{3.0, -2.0}, {2.5, -1.1}, {2.6, -1.1}}), o), 1u);
}

// Every temperature runs when no result can pass; the sampled attempts repeat
// exactly for one seed; a single temperature never falls back.
TEST(Fallback, ForcedFallbackIsReproducible) {
  if (!test::have(test::model_dir("ml1") / "model.bin")) GTEST_SKIP() << "no generated model";
  auto model = load_ml1();
  const auto audio = test::read_audio(test::audio_file("short"));
  DecodeOptions opt;
  opt.vad_filter = false;
  opt.language = "en";
  opt.log_prob_threshold = 0.0f;
  opt.no_speech_threshold = 1.0f;
  opt.max_new_tokens = 10;
  opt.temperatures = {0.0f, 0.5f, 1.0f};
  opt.best_of = 3;
  opt.seed = 42;
  LoopTrace a, b;
  const Transcription ta = model->run(audio, opt, {}, &a);
  const Transcription tb = model->run(audio, opt, {}, &b);
  ASSERT_FALSE(a.windows.empty());
  ASSERT_EQ(a.windows.size(), b.windows.size());
  for (std::size_t i = 0; i < a.windows.size(); ++i) {
    EXPECT_EQ(a.windows[i].temperatures, opt.temperatures);
    EXPECT_EQ(a.windows[i].temperature, 1.0f);  // the last one counts when all failed
    EXPECT_EQ(a.windows[i].tokens, b.windows[i].tokens);
  }
  // After a window kept at temperature 1.0 the next prompt has no previous text.
  for (std::size_t i = 1; i < a.windows.size(); ++i) EXPECT_EQ(a.windows[i].prompt.front(), 50258) << i;
  ASSERT_EQ(ta.segments.size(), tb.segments.size());
  for (std::size_t i = 0; i < ta.segments.size(); ++i) EXPECT_EQ(ta.segments[i].text, tb.segments[i].text);

  opt.temperatures = {0.4f};
  LoopTrace single;
  model->run(audio, opt, {}, &single);
  for (const auto& w : single.windows) EXPECT_EQ(w.temperatures, std::vector<float>{0.4f});
}

TEST(Fallback, BadOptionsAreErrors) {
  if (!test::have(test::model_dir("ml1") / "model.bin")) GTEST_SKIP() << "no generated model";
  auto model = load_ml1();
  const auto audio = test::read_audio(test::audio_file("tiny"));
  auto with = [](auto change) {
    DecodeOptions o;
    o.vad_filter = false;
    change(o);
    return o;
  };
  const DecodeOptions bad[] = {
      with([](DecodeOptions& o) { o.beam_size = 0; }),
      with([](DecodeOptions& o) {
        o.best_of = 0;
        o.temperatures = {0.5f};
      }),
      with([](DecodeOptions& o) {
        o.temperatures = {0.0f, -0.2f};
      }),
      with([](DecodeOptions& o) { o.patience = 0.0f; }),
  };
  for (const auto& o : bad) EXPECT_THROW(model->run(audio, o, {}, nullptr), EngineError);
}

}  // namespace
}  // namespace nalfor::whisper
