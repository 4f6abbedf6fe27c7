// Voice-activity filtering: the span logic on hand-made probabilities, the
// time map, the detector on generated espeak-ng fixtures (it must never cut
// speech and must find none in silence or noise), and transcription with the
// filter on.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <nlohmann/json.hpp>
#include <numbers>
#include <string>
#include <utility>
#include <vector>

#include "speech/whisper/vad/speech_filter.h"
#include "speech/whisper/vad/speech_probability.h"
#include "speech/whisper/vad/speech_spans.h"
#include "speech/whisper/whisper_internal.h"
#include "test_support.h"

namespace nalfor::whisper {
namespace {

using vad::Span;

constexpr std::int64_t F = vad::FRAME_SAMPLES;

// '#' speech (0.9), '+' between the thresholds (0.4), '.' silence (0.0): one per frame.
std::vector<float> probs(const std::string& pattern) {
  std::vector<float> p;
  for (char c : pattern) p.push_back(c == '#' ? 0.9f : c == '+' ? 0.4f : 0.0f);
  return p;
}

struct SpanCase {
  const char* name;
  const char* pattern;
  std::int64_t total;  // samples; 0: the whole pattern
  VadOptions options;
  std::vector<Span> want;
};

VadOptions opts(int min_silence_ms, int pad_ms, int min_speech_ms = 0, float max_speech_s = INFINITY) {
  VadOptions o;
  o.min_silence_duration_ms = min_silence_ms;
  o.speech_pad_ms = pad_ms;
  o.min_speech_duration_ms = min_speech_ms;
  o.max_speech_duration_s = max_speech_s;
  return o;
}

// 32 ms is one frame; 64 ms two.
const SpanCase SPAN_CASES[] = {
    {"burst", "..###..", 0, opts(0, 0), {{2 * F, 5 * F}}},
    {"between_thresholds_holds_speech", "..#++#+..", 0, opts(0, 0), {{2 * F, 7 * F}}},
    {"between_thresholds_does_not_start_it", "..#.+#..", 0, opts(0, 0), {{2 * F, 3 * F}, {5 * F, 6 * F}}},
    {"short_silence_stays_inside", "..##..##...", 0, opts(64, 0), {{2 * F, 8 * F}}},
    {"long_enough_silence_splits", "..##...##...", 0, opts(64, 0), {{2 * F, 4 * F}, {7 * F, 9 * F}}},
    {"short_speech_dropped", "..#...###...", 0, opts(0, 0, 40), {{6 * F, 9 * F}}},
    {"open_at_the_end", "...###", 6 * F - 100, opts(0, 0), {{3 * F, 6 * F - 100}}},
    {"negative_durations_count_as_none", "..##..##..", 0, opts(-64, -64, -10), {{2 * F, 4 * F}, {6 * F, 8 * F}}},
    // Pads of two frames: the first start clamps at 0, a wide gap gives each
    // side a full pad, a narrow one is shared, the last end clamps at the end.
    {"padding",
     ".##.....##...##..",
     17 * F - 200,
     opts(0, 64),
     {{0, 5 * F}, {6 * F, 10 * F + F / 2 * 3}, {13 * F - F / 2 * 3, 17 * F - 200}}},
    // 0.2 s at most: 3200 - 512 samples, so the span is cut at frame 8.
    {"too_long_without_pause_is_cut", "..##########..", 0, opts(0, 0, 0, 0.2f), {{2 * F, 8 * F}, {9 * F, 12 * F}}},
    // 0.5 s at most, silences under 0.5 s stay: cut at the 160 ms pause, the
    // rest goes on from where speech resumed, and is cut again at the final silence.
    {"too_long_is_split_at_the_last_pause",
     "..#####.....######..........",
     0,
     opts(500, 0, 0, 0.5f),
     {{2 * F, 7 * F}, {12 * F, 18 * F}}},
};

class SpanLogic : public ::testing::TestWithParam<SpanCase> {};

TEST_P(SpanLogic, FollowsTheOptions) {
  const SpanCase& c = GetParam();
  const auto p = probs(c.pattern);
  const std::int64_t total = c.total ? c.total : static_cast<std::int64_t>(p.size()) * F;
  EXPECT_EQ(vad::spans_from_probabilities(p, total, c.options), c.want);
}

INSTANTIATE_TEST_SUITE_P(Cases, SpanLogic, ::testing::ValuesIn(SPAN_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SpanLogic, ReleaseThresholdIsConfigurable) {
  VadOptions o = opts(0, 0);
  o.neg_threshold = 0.45f;  // '+' (0.4) now ends speech
  EXPECT_EQ(vad::spans_from_probabilities(probs("..#++#+.."), 9 * F, o),
            (std::vector<Span>{{2 * F, 3 * F}, {5 * F, 6 * F}}));
}

TEST(TimeMap, MapsBackToTheInput) {
  // Speech at 1-2 s and 3-4 s: one second removed before the first, two before the second.
  const vad::TimeMap map({{16000, 32000}, {48000, 64000}});
  struct Case {
    double t;
    bool is_end;
    double want;
  };
  const Case cases[] = {
      {0.0, false, 1.0},       {0.5, false, 1.5}, {1.0, true, 2.0},  // the end of the first span stays with it
      {1.0, false, 3.0},                                             // a start there belongs to the second
      {1.5, true, 3.5},        {2.0, true, 4.0},  {2.5, true, 4.5},  // past the speech: the last span's offset
      {0.123456, false, 1.12},
  };
  for (const Case& c : cases) {
    EXPECT_DOUBLE_EQ(map.original_time(c.t, c.is_end), c.want) << c.t << (c.is_end ? " (end)" : "");
  }
}

// ---- The detector on generated fixtures ----

std::filesystem::path fixture(const std::string& name) { return test::data_dir() / "vad" / (name + ".wav"); }

std::vector<Span> placed_speech(const std::string& name) {
  std::ifstream in(test::data_dir() / "vad" / (name + ".json"));
  std::vector<Span> out;
  for (const auto& s : nlohmann::json::parse(in)) out.push_back({s[0].get<std::int64_t>(), s[1].get<std::int64_t>()});
  return out;
}

struct FixtureCase {
  const char* file;
  VadOptions options;
  const char* options_name;
};

// faster-whisper's defaults, and tight options under which the detector's own
// hangover has to keep every word whole.
const VadOptions DEFAULTS{};
const VadOptions TIGHT = opts(100, 30);

const FixtureCase SPEECH_FIXTURES[] = {
    {"sentences", DEFAULTS, "defaults"},
    {"sentences_white_20db", DEFAULTS, "defaults"},
    {"sentences_pink_10db", DEFAULTS, "defaults"},
    {"sentences_hum_10db", DEFAULTS, "defaults"},
    {"sentences_white_5db", DEFAULTS, "defaults"},
    {"words", DEFAULTS, "defaults"},
    {"sentences", TIGHT, "tight"},
    {"sentences_white_20db", TIGHT, "tight"},
    {"sentences_pink_10db", TIGHT, "tight"},
    {"sentences_hum_10db", TIGHT, "tight"},
    {"sentences_white_5db", TIGHT, "tight"},
    {"words", TIGHT, "tight"},
    {"words_pink_10db", TIGHT, "tight"},
};

void PrintTo(const FixtureCase& c, std::ostream* os) { *os << c.file << " (" << c.options_name << ")"; }
void PrintTo(const SpanCase& c, std::ostream* os) { *os << c.name; }

class Detector : public ::testing::TestWithParam<FixtureCase> {};

TEST_P(Detector, NeverCutsSpeech) {
  const FixtureCase& c = GetParam();
  if (!test::have(fixture(c.file))) GTEST_SKIP() << "no generated fixtures (espeak-ng)";
  const auto audio = test::read_audio(fixture(c.file));
  const auto found = vad::find_speech(audio, c.options);
  for (const Span& placed : placed_speech(c.file)) {
    bool inside = false;
    for (const Span& s : found) inside = inside || (s.start <= placed.start && placed.end <= s.end);
    EXPECT_TRUE(inside) << "speech at " << placed.start / 16000.0 << "-" << placed.end / 16000.0 << " s is cut";
  }
  // And it is not everything: the long pause between the second and the third
  // sentence (2.8 s) is silence under any options.
  if (std::string(c.file).starts_with("sentences")) {
    const auto placed = placed_speech(c.file);
    const std::int64_t mid = (placed[1].end + placed[2].start) / 2;
    for (const Span& s : found) EXPECT_FALSE(s.start <= mid && mid < s.end) << "the pause is taken for speech";
  }
}

INSTANTIATE_TEST_SUITE_P(Fixtures, Detector, ::testing::ValuesIn(SPEECH_FIXTURES),
                         [](const auto& info) { return std::string(info.param.file) + "_" + info.param.options_name; });

TEST(Detector, FindsNoSpeechInSilenceOrNoise) {
  for (const char* name : {"silence", "silence_dither", "noise_white", "noise_pink", "noise_hum", "breaths"}) {
    if (!test::have(fixture(name))) GTEST_SKIP() << "no generated fixtures (espeak-ng)";
    const auto audio = test::read_audio(fixture(name));
    for (const VadOptions& o : {DEFAULTS, TIGHT}) {
      EXPECT_TRUE(vad::find_speech(audio, o).empty()) << name;
    }
  }
}

TEST(Detector, ShortAndEmptyInput) {
  EXPECT_TRUE(vad::speech_probabilities({}).empty());
  EXPECT_TRUE(vad::find_speech({}, DEFAULTS).empty());
  // Shorter than one analysis window: one frame, no crash, no speech in zeros.
  const std::vector<float> tiny(300, 0.0f);
  EXPECT_EQ(vad::speech_probabilities(tiny).size(), 1u);
  EXPECT_TRUE(vad::find_speech(tiny, DEFAULTS).empty());
}

// ---- Transcription with the filter on ----

// A vowel-like buzz (harmonics of a 120 Hz voice) at 1-2 s and 5-6 s of 8 s
// of faint noise: speech to the detector, with 3 s of silence between.
std::vector<float> two_bursts() {
  std::vector<float> x(8 * 16000);
  std::uint32_t state = 1;
  for (float& v : x) {
    state = state * 1664525u + 1013904223u;
    v = 1e-4f * (static_cast<float>(state >> 8) / 16777216.0f - 0.5f);
  }
  for (int start : {16000, 80000}) {
    for (int i = 0; i < 16000; ++i) {
      const double ph = 2.0 * std::numbers::pi * 120.0 * i / 16000.0;
      double s = 0.0;
      for (int k = 1; k <= 20; ++k) s += std::sin(k * ph) / k;
      x[start + i] += static_cast<float>(0.1 * s);
    }
  }
  return x;
}

TEST(SpeechFilter, DecodesOnlyTheSpeechAndMapsTimesBack) {
  const auto audio = two_bursts();
  DecodeOptions options;
  const auto spans = vad::find_speech(audio, options.vad_parameters);
  ASSERT_EQ(spans.size(), 2u);
  const double first_len = static_cast<double>(spans[0].end - spans[0].start) / 16000.0;

  std::size_t decoded = 0;
  auto decode = [&](std::span<const float> speech, const DecodeOptions& o, const vad::SegmentCallback& cb) {
    EXPECT_FALSE(o.vad_filter);
    decoded = speech.size();
    Transcription t;
    t.info.duration = static_cast<double>(speech.size()) / 16000.0;
    // One segment per span, as the speech's own time line has them.
    t.segments = {{0.0, first_len, "a", {}, 0.0, 0.0}, {first_len, t.info.duration, "b", {}, 0.0, 0.0}};
    for (const auto& s : t.segments) cb(s);
    return t;
  };
  std::vector<Segment> streamed;
  auto t = vad::transcribe_speech(
      audio, options, [&](const Segment& s) { streamed.push_back(s); }, decode, "");

  EXPECT_EQ(decoded, static_cast<std::size_t>(spans[0].end - spans[0].start + spans[1].end - spans[1].start));
  ASSERT_EQ(t.segments.size(), 2u);
  auto sec = [](std::int64_t s) { return std::round(s / 160.0) / 100.0; };
  EXPECT_DOUBLE_EQ(t.segments[0].start, sec(spans[0].start));
  EXPECT_DOUBLE_EQ(t.segments[0].end, sec(spans[0].end));
  EXPECT_DOUBLE_EQ(t.segments[1].start, sec(spans[1].start));
  EXPECT_DOUBLE_EQ(t.segments[1].end, sec(spans[1].end));
  EXPECT_LT(t.segments[0].start, 1.0);
  EXPECT_GT(t.segments[1].start, 2.0);  // the silence between is gone from the decoded audio only
  ASSERT_EQ(streamed.size(), 2u);
  EXPECT_EQ(streamed[1].start, t.segments[1].start);
  EXPECT_DOUBLE_EQ(t.info.duration, 8.0);
  EXPECT_NEAR(t.info.duration_after_vad, static_cast<double>(decoded) / 16000.0, 1e-9);
}

TEST(SpeechFilter, NoSpeechDecodesNothing) {
  const std::vector<float> quiet(5 * 16000, 0.0f);
  bool decoded = false;
  auto decode = [&](std::span<const float>, const DecodeOptions&, const vad::SegmentCallback&) {
    decoded = true;
    return Transcription{};
  };
  DecodeOptions options;
  auto t = vad::transcribe_speech(quiet, options, {}, decode, "en");
  EXPECT_FALSE(decoded);
  EXPECT_TRUE(t.segments.empty());
  EXPECT_EQ(t.info.language, "en");
  EXPECT_DOUBLE_EQ(t.info.duration, 5.0);
  EXPECT_DOUBLE_EQ(t.info.duration_after_vad, 0.0);
  options.language = "de";
  EXPECT_EQ(vad::transcribe_speech(quiet, options, {}, decode, "en").info.language, "de");
}

// The engine end to end on a generated model: with the filter on, the result
// is the transcription of the concatenated speech with its times mapped back;
// noise alone runs no encoder at all.
TEST(SpeechFilter, TranscribeOnAGeneratedModel) {
  const auto dir = test::model_dir("ml1");
  if (!test::have(dir / "model.bin") || !test::have(fixture("sentences"))) GTEST_SKIP() << "no generated data";
  auto model = load_model_internal(dir, {"cpu", ComputeType::float32, 2});
  const auto audio = test::read_audio(fixture("sentences"));
  DecodeOptions options;
  options.language = "en";
  options.beam_size = 1;
  options.temperatures = {0.0f};
  options.max_new_tokens = 24;

  std::vector<Segment> streamed;
  const Transcription on = model->run(
      audio, options, [&](const Segment& s) { streamed.push_back(s); }, nullptr);

  const auto spans = vad::find_speech(audio, options.vad_parameters);
  ASSERT_FALSE(spans.empty());
  const vad::TimeMap map(spans);
  DecodeOptions plain = options;
  plain.vad_filter = false;
  const Transcription off = model->run(vad::collect_speech(audio, spans), plain, {}, nullptr);

  ASSERT_FALSE(on.segments.empty());
  ASSERT_EQ(on.segments.size(), off.segments.size());
  ASSERT_EQ(streamed.size(), on.segments.size());
  for (std::size_t i = 0; i < on.segments.size(); ++i) {
    EXPECT_EQ(on.segments[i].tokens, off.segments[i].tokens);
    EXPECT_DOUBLE_EQ(on.segments[i].start, map.original_time(off.segments[i].start, false));
    EXPECT_DOUBLE_EQ(on.segments[i].end, map.original_time(off.segments[i].end, true));
    EXPECT_DOUBLE_EQ(streamed[i].start, on.segments[i].start);
    EXPECT_GE(on.segments[i].start, static_cast<double>(spans.front().start) / 16000.0 - 0.01);
  }
  EXPECT_NEAR(on.info.duration, static_cast<double>(audio.size()) / 16000.0, 1e-9);
  EXPECT_LT(on.info.duration_after_vad, on.info.duration);

  for (const char* name : {"silence", "noise_white"}) {
    const Transcription none = model->run(test::read_audio(fixture(name)), options, {}, nullptr);
    EXPECT_TRUE(none.segments.empty()) << name;
    EXPECT_EQ(none.info.timing.windows, 0) << name;
  }
}

}  // namespace
}  // namespace nalfor::whisper
