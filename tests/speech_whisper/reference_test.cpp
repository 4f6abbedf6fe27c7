// The engine against the independent numpy reference on generated models:
// features, encoder output, first-step logits, and the whole decoding: greedy,
// beam search, the temperature fallback with seeded sampling, and an initial
// prompt.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <nlohmann/json.hpp>

#include "speech/whisper/decoding/tokenizer.h"
#include "speech/whisper/decoding/window_loop.h"
#include "speech/whisper/features/log_mel.h"
#include "speech/whisper/layers/encoder.h"
#include "speech/whisper/model_files/model_config.h"
#include "speech/whisper/model_files/weights.h"
#include "speech/whisper/whisper_internal.h"
#include "test_support.h"

namespace nalfor::whisper {
namespace {

using test::have;

// The decoding options of each case come from the reference's result.json.
struct Case {
  const char* name;
  const char* model;
  const char* audio;
};

const Case CASES[] = {
    {"ml1_auto", "ml1", "short"},
    {"en2_auto", "en2", "short"},
    {"ml3_de_long", "ml3", "long"},
    {"ml1_notimestamps", "ml1", "short"},
    {"v3m4_auto", "v3m4", "short"},
    {"ml5h_long", "ml5h", "long"},
    {"en2_long", "en2", "long"},
    // Beam search, both vocabularies, over a window boundary, with patience and
    // length penalties.
    {"ml1_beam", "ml1", "short"},
    {"en2_beam_long", "en2", "long"},
    {"ml3_beam3_patience", "ml3", "long"},
    {"v3m4_beam_lp0", "v3m4", "short"},
    // Temperature fallback with sampling, and windows skipped as silence.
    {"ml1_fallback", "ml1", "short"},
    {"en2_fallback_notimestamps", "en2", "short"},
    {"en2_nospeech", "en2", "long"},
    {"en2_defaults", "en2", "long"},
    // An initial prompt: plain, non-ASCII with spaces around it, cut to the
    // last 223 tokens, and back after each reset (no previous-text
    // conditioning, and a fallback to a high temperature).
    {"ml1_prompt", "ml1", "short"},
    {"ml3_prompt_nonascii", "ml3", "short"},
    {"en2_prompt_long", "en2", "long"},
    {"en2_prompt_reset", "en2", "long"},
    {"en2_prompt_fallback", "en2", "long"},
};

DecodeOptions options_of(const nlohmann::json& j) {
  DecodeOptions o;
  if (!j["language"].is_null()) o.language = j["language"].get<std::string>();
  o.without_timestamps = j["without_timestamps"].get<bool>();
  o.max_new_tokens = j["max_new_tokens"].is_null() ? 0 : j["max_new_tokens"].get<int>();
  o.beam_size = j["beam_size"].get<int>();
  o.best_of = j["best_of"].get<int>();
  o.patience = j["patience"].get<float>();
  o.length_penalty = j["length_penalty"].get<float>();
  o.temperatures = j["temperatures"].get<std::vector<float>>();
  o.compression_ratio_threshold = j["compression_ratio_threshold"].get<float>();
  o.log_prob_threshold = j["log_prob_threshold"].get<float>();
  o.no_speech_threshold = j["no_speech_threshold"].get<float>();
  o.condition_on_previous_text = j["condition_on_previous_text"].get<bool>();
  o.seed = j["seed"].get<unsigned>();
  if (j.contains("initial_prompt") && !j["initial_prompt"].is_null()) {
    o.initial_prompt = j["initial_prompt"].get<std::string>();
  }
  o.vad_filter = false;  // the reference has no voice-activity filter
  return o;
}

// |a - b| <= rel * max|b| element-wise: relative to the tensor's own scale.
void expect_close(const std::vector<float>& got, const test::Npy& want, double rel, double abs_floor,
                  const std::string& what) {
  ASSERT_EQ(got.size(), want.data.size()) << what;
  double scale = 0.0;
  for (float v : want.data) scale = std::max(scale, static_cast<double>(std::fabs(v)));
  const double tol = std::max(rel * scale, abs_floor);
  double worst = 0.0;
  std::size_t at = 0;
  for (std::size_t i = 0; i < got.size(); ++i) {
    const double d = std::fabs(static_cast<double>(got[i]) - want.data[i]);
    if (!(d <= worst)) {
      worst = d;
      at = i;
    }
  }
  EXPECT_LE(worst, tol) << what << ": worst difference at " << at << " (" << got[at] << " vs " << want.data[at]
                        << "), scale " << scale;
}

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class Reference : public ::testing::TestWithParam<Case> {};

TEST_P(Reference, MatchesTheNumpyImplementation) {
  const Case& c = GetParam();
  const auto ref = test::reference_dir(c.name);
  if (!have(ref / "result.json")) GTEST_SKIP() << "no reference output in " << ref.string();

  LoadOptions lo;
  lo.compute_type = ComputeType::float32;
  lo.threads = 2;
  auto model = load_model_internal(test::model_dir(c.model), lo);
  const std::vector<float> audio = test::read_audio(test::audio_file(c.audio));

  // Features of the first window.
  const int n_mels = model->weights().dims.n_mels;
  const LogMel mel = compute_log_mel(audio, n_mels);
  std::vector<float> window(static_cast<std::size_t>(n_mels) * WINDOW_FRAMES);
  mel.window(0, std::min(WINDOW_FRAMES, mel.content_frames()), window.data());
  const auto features = test::read_npy(ref / "features.npy");
  ASSERT_EQ(features.shape, (std::vector<std::int64_t>{n_mels, WINDOW_FRAMES}));
  expect_close(window, features, 0.0, 1e-5, "features");

  // Encoder output of the first window.
  const float* enc = model->encoder().forward(window.data());
  const auto d = model->weights().dims.d_model;
  expect_close(std::vector<float>(enc, enc + static_cast<std::size_t>(ENCODER_POSITIONS) * d),
               test::read_npy(ref / "encoder_output.npy"), 1e-4, 0.0, "encoder output");

  // The whole transcription.
  std::ifstream in(ref / "result.json");
  const auto want = nlohmann::json::parse(in);
  DecodeOptions opt = options_of(want["options"]);
  opt.vad_filter = false;  // the reference decodes the whole input
  LoopTrace trace;
  Transcription t = model->run(audio, opt, {}, &trace);

  expect_close(trace.first_logits, test::read_npy(ref / "first_logits.npy"), 1e-4, 0.0, "first logits");

  EXPECT_EQ(t.info.language, want["language"].get<std::string>());
  // A softmax over ~100 logits that agree to 1e-4 of their scale.
  EXPECT_NEAR(t.info.language_probability, want["language_probability"].get<double>(), 1e-3);
  ASSERT_EQ(trace.windows.size(), want["windows"].size());
  for (std::size_t i = 0; i < trace.windows.size(); ++i) {
    const auto& w = want["windows"][i];
    EXPECT_EQ(trace.windows[i].seek, w["seek"].get<int>()) << "window " << i;
    EXPECT_EQ(trace.windows[i].prompt, w["prompt"].get<std::vector<int>>()) << "window " << i;
    EXPECT_EQ(trace.windows[i].tokens, w["tokens"].get<std::vector<int>>()) << "window " << i;
    EXPECT_EQ(trace.windows[i].temperatures, w["temperatures"].get<std::vector<float>>()) << "window " << i;
    EXPECT_EQ(trace.windows[i].temperature, w["temperature"].get<float>()) << "window " << i;
    EXPECT_EQ(trace.windows[i].skipped, w["skipped"].get<bool>()) << "window " << i;
  }
  ASSERT_EQ(t.segments.size(), want["segments"].size());
  std::string text;
  for (std::size_t i = 0; i < t.segments.size(); ++i) {
    const auto& s = want["segments"][i];
    EXPECT_EQ(t.segments[i].text, s["text"].get<std::string>()) << "segment " << i;
    EXPECT_EQ(t.segments[i].tokens, s["tokens"].get<std::vector<int>>()) << "segment " << i;
    EXPECT_NEAR(t.segments[i].start, s["start"].get<double>(), 1e-6) << "segment " << i;
    EXPECT_NEAR(t.segments[i].end, s["end"].get<double>(), 1e-6) << "segment " << i;
    EXPECT_NEAR(t.segments[i].avg_logprob, s["avg_logprob"].get<double>(), 1e-3) << "segment " << i;
    EXPECT_NEAR(t.segments[i].no_speech_prob, s["no_speech_prob"].get<double>(), 1e-4) << "segment " << i;
    text += t.segments[i].text;
  }
  EXPECT_EQ(text, want["text"].get<std::string>());
}

INSTANTIATE_TEST_SUITE_P(Generated, Reference, ::testing::ValuesIn(CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// The prompt cases show what they are there for: the reference's windows
// have the initial prompt where the engine is compared with them.
TEST(ReferencePrompts, CasesCoverTheCutAndTheResets) {
  auto windows_of = [](const char* name) {
    std::ifstream in(test::reference_dir(name) / "result.json");
    return nlohmann::json::parse(in)["windows"];
  };
  if (!have(test::reference_dir("en2_prompt_reset") / "result.json")) GTEST_SKIP() << "no reference output";
  const Tokenizer tok(read_vocabulary(test::model_dir("en2")), "en2");
  constexpr std::size_t SOT_SEQUENCE = 1;  // English-only, with timestamps

  const auto long_windows = windows_of("en2_prompt_long");
  EXPECT_EQ(long_windows[0]["prompt"].size(), 1 + 223 + SOT_SEQUENCE);

  for (const char* name : {"en2_prompt_reset", "en2_prompt_fallback"}) {
    SCOPED_TRACE(name);
    const auto windows = windows_of(name);
    ASSERT_GE(windows.size(), 2u);
    const std::vector<int> prompt = windows[1]["prompt"].get<std::vector<int>>();
    const auto initial =
        tok.prompt_tokens(name == std::string("en2_prompt_reset") ? "hello world" : "Thank you, Mother.");
    std::vector<int> want = {tok.sot_prev()};
    want.insert(want.end(), initial.begin(), initial.end());
    want.push_back(tok.sot());
    EXPECT_FALSE(windows[0]["skipped"].get<bool>());
    EXPECT_FALSE(windows[0]["tokens"].empty());
    EXPECT_EQ(prompt, want);
  }
}

// The public interface end to end: a second transcription on the same model
// gives the same result (buffers are reused, nothing leaks between runs).
TEST(EndToEnd, RepeatedTranscriptionsAgree) {
  const auto dir = test::model_dir("ml1");
  if (!have(dir / "model.bin")) GTEST_SKIP() << "no generated model";
  auto model = load_model(dir, {"cpu", ComputeType::float32, 2});
  const auto audio = test::read_audio(test::audio_file("short"));
  DecodeOptions opt;
  opt.beam_size = 1;
  opt.temperatures = {0.0f};
  std::vector<std::string> streamed;
  auto a = model->transcribe(audio, opt, [&](const Segment& s) { streamed.push_back(s.text); });
  auto b = model->transcribe(audio, opt);
  ASSERT_EQ(a.segments.size(), b.segments.size());
  ASSERT_EQ(streamed.size(), a.segments.size());
  for (std::size_t i = 0; i < a.segments.size(); ++i) {
    EXPECT_EQ(a.segments[i].tokens, b.segments[i].tokens);
    EXPECT_EQ(streamed[i], a.segments[i].text);
  }
  EXPECT_TRUE(model->is_multilingual());

  // No audio: no segments and no error; an unknown language: a clear error.
  auto empty = model->transcribe(std::vector<float>{}, opt);
  EXPECT_TRUE(empty.segments.empty());
  EXPECT_EQ(empty.info.duration, 0.0);
  opt.language = "xx";
  EXPECT_THROW(model->transcribe(audio, opt), EngineError);
}

}  // namespace
}  // namespace nalfor::whisper
