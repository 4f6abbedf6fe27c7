/*
 * Runs transcribe() from a WAV file to cleaned text without a real speech model, and tests the
 * process-wide model cache beneath it. The Transcribe tests share one fake, cached as "tiny",
 * which records the samples and options it receives and returns whatever segments a test has set.
 * It must be in the cache before the first transcription, so those tests call tiny_model() first.
 * The cache tests pass their own factories, under names that nothing else here has loaded, because
 * a cached model is never loaded again.
 */
#include "speech/transcriber.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "audio/wav.h"
#include "platform/environment.h"

namespace nalfor::speech {
namespace {
namespace fs = std::filesystem;

// A model that hands back fixed segments and remembers how it was asked.
class FakeModel : public whisper::Model {
 public:
  explicit FakeModel(std::vector<std::string> texts = {}) : texts_(std::move(texts)) {}
  whisper::Transcription transcribe(std::span<const float> samples, const whisper::DecodeOptions& options,
                                    const std::function<void(const whisper::Segment&)>&) override {
    // Tests read seen and seen_samples under this same mutex, which is why it is public. It is not
    // recursive, so a test must release it before it calls transcribe() or set_texts() again.
    std::lock_guard lock(mutex);
    seen_samples = samples.size();
    seen = options;
    whisper::Transcription t;
    for (const auto& text : texts_) t.segments.push_back({0.0, 1.0, text, {}, 0.0, 0.0});
    return t;
  }
  bool is_multilingual() const override { return true; }
  void set_texts(std::vector<std::string> texts) {
    std::lock_guard lock(mutex);
    texts_ = std::move(texts);
  }

  std::mutex mutex;
  whisper::DecodeOptions seen;
  size_t seen_samples = 0;

 private:
  std::vector<std::string> texts_;
};

// "tiny", the model that unknown names come to, is a fake in this test
// program, cached before any test transcribes.
std::shared_ptr<FakeModel> tiny_model() {
  // The static initializer runs once, so every caller gets the same object, along with any texts
  // an earlier test left in it. The check inside fails if another model was already cached as
  // "tiny".
  static std::shared_ptr<FakeModel> model = [] {
    auto m = std::make_shared<FakeModel>();
    auto cached = get_cached_model("tiny", [m](const ModelRequest&) { return m; });
    EXPECT_EQ(cached, m);
    return m;
  }();
  return model;
}

fs::path write_wav(int rate, size_t samples) {
  // The process id keeps parallel test processes apart. Within one process each call overwrites
  // the same file, so a test can use only one WAV at a time.
  fs::path path = platform::temp_dir() / ("nalfor-transcriber-" + std::to_string(platform::process_id()) + ".wav");
  std::vector<std::int16_t> pcm(samples, 100);
  auto bytes = audio::encode_mono16(rate, pcm);
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  return path;
}

TEST(CleanText, RemovesAnnotationsAndCollapsesSpace) {
  // A group runs from an opening bracket to the first closing one, without nesting: "[a [b] c]"
  // loses "[a [b]" and keeps "c]". Unicode blanks such as U+00A0 and U+3000 collapse like ASCII
  // ones. The last literal is split because "e" is a hex digit and would otherwise extend the \x9F
  // escape.
  const std::pair<const char*, const char*> cases[] = {
      {"Hello [MUSIC] world (laughs)", "Hello world"},
      {"  [BLANK_AUDIO]  ", ""},
      {"open [bracket stays", "open [bracket stays"},
      {"[a [b] c]", "c]"},
      {"empty [] and () groups", "empty and groups"},
      {"no [line\nbreak] inside", "no [line break] inside"},
      {"(a [b) c]", "(a"},  // brackets go first: "[b) c]" is removed, leaving "(a" without its partner
      {"tabs\tand\n\nlines", "tabs and lines"},
      {"\xC2\xA0non-breaking\xE2\x80\x83spaces\xE3\x80\x80", "non-breaking spaces"},
      {"Gr\xC3\xBC\xC3\x9F"
       "e",
       "Gr\xC3\xBC\xC3\x9F"
       "e"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(clean_text(in), out) << in;
}

TEST(Transcribe, EngineSettingValues) {
  tiny_model();
  fs::path wav = write_wav(16000, 1600);
  // Case is ignored, and a hyphen may stand for the underscore. Absent, empty and "auto" all
  // select the built-in engine.
  for (const auto& engine : std::vector<std::optional<std::string>>{
           std::optional<std::string>(), std::optional<std::string>(""), std::optional<std::string>("auto"),
           std::optional<std::string>("AUTO"), std::optional<std::string>("ctranslate2_whisper"),
           std::optional<std::string>("CTranslate2-Whisper"), std::optional<std::string>("CTRANSLATE2_whisper")}) {
    EXPECT_NO_THROW(transcribe(wav, "en", 2, "tiny", engine)) << engine.value_or("(absent)");
  }
  // A space is not accepted as separator, and a trailing blank is not trimmed off. The model is
  // "base", not the cached "tiny", so that the check after the loop can tell whether a refused
  // engine still caused a load.
  for (const char* engine : {"openai", "whisper.cpp", "ctranslate2 whisper", "ctranslate2_whisper "}) {
    try {
      transcribe(wav, "en", 2, "base", std::string(engine));
      ADD_FAILURE() << engine;
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()), std::string("Unsupported transcription engine on Windows: ") + engine);
    }
  }
  EXPECT_FALSE(is_model_loaded("base"));  // nothing was loaded for a refused engine
  fs::remove(wav);
}

TEST(Transcribe, LanguageAndVoiceFilterReachTheEngine) {
  auto model = tiny_model();
  fs::path wav = write_wav(16000, 3200);
  // Absent, empty and "auto" in any case reach the engine as no language. Any other value passes
  // through unchanged: "De" is not lower-cased.
  const std::pair<std::optional<std::string>, std::optional<std::string>> cases[] = {
      {std::nullopt, std::nullopt}, {"", std::nullopt}, {"auto", std::nullopt},
      {"Auto", std::nullopt},       {"de", "de"},       {"De", "De"},
  };
  for (const auto& [language, expected] : cases) {
    transcribe(wav, language, 4, "tiny");
    // The lock ends with each pass of the loop; held any longer, it would block the fake's own
    // lock in the next transcribe().
    std::lock_guard lock(model->mutex);
    EXPECT_EQ(model->seen.language, expected) << language.value_or("(absent)");
    EXPECT_TRUE(model->seen.vad_filter);
    EXPECT_EQ(model->seen_samples, 3200u);
  }
  fs::remove(wav);
}

// The "vocabulary" setting is the initial prompt as it is written; missing
// or blank is none.
TEST(Transcribe, VocabularyReachesTheEngineAsTheInitialPrompt) {
  auto model = tiny_model();
  fs::path wav = write_wav(16000, 1600);
  // The ideographic space U+3000 counts as blank too. A prompt with any text in it is not trimmed,
  // so the trailing space after the name is kept.
  const std::pair<std::optional<std::string>, std::optional<std::string>> cases[] = {
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {" \t\n\xE3\x80\x80", std::nullopt},
      {"Nalfor, Dvo\xC5\x99\xC3\xA1k ", "Nalfor, Dvo\xC5\x99\xC3\xA1k "},
  };
  for (const auto& [vocabulary, expected] : cases) {
    transcribe(wav, "en", 4, "tiny", std::string(ENGINE), vocabulary);
    std::lock_guard lock(model->mutex);
    EXPECT_EQ(model->seen.initial_prompt, expected) << vocabulary.value_or("(absent)");
  }
  fs::remove(wav);
}

TEST(Transcribe, SegmentsAreTrimmedJoinedAndCleaned) {
  auto model = tiny_model();
  fs::path wav = write_wav(48000, 4800);  // other rates are brought to 16 kHz
  // The last case joins to "One. [noise] Two (coughs)." before cleaning. Removing "(coughs)"
  // leaves the blank in front of it, hence "Two ." with a space.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{" Hello ", " world "}, "Hello world"},
      {{}, ""},
      {{"  ", ""}, ""},
      {{"[MUSIC]"}, ""},
      {{" One.", "", " [noise] Two (coughs)."}, "One. Two ."},
  };
  for (const auto& [segments, expected] : cases) {
    model->set_texts(segments);
    // The unknown name falls back to "tiny", so this too reaches the fake.
    EXPECT_EQ(transcribe(wav, "en", 4, "no-such-model"), expected);
  }
  // 4800 samples at 48 kHz last 0.1 s, which is 1600 samples at 16 kHz.
  EXPECT_EQ(model->seen_samples, 1600u);
  // The fake outlives this test, so its texts are reset for the tests that follow.
  model->set_texts({});
  fs::remove(wav);
}

TEST(Transcribe, AMissingFileIsAnError) {
  tiny_model();
  // With the cached fake model the error is the file's, never a model download's.
  EXPECT_THROW(transcribe(platform::temp_dir() / "nalfor-no-such-file.wav", "en", 4, "tiny"), audio::WavError);
}

TEST(ModelCache, ConcurrentRequestsLoadOnce) {
  std::atomic<int> loads{0};
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> entered;
  auto factory = [&](const ModelRequest&) -> ModelPtr {
    // Only the first load may signal: a second set_value() on the same promise would throw.
    if (++loads == 1) entered.set_value();
    released.wait();
    return std::make_shared<FakeModel>();
  };
  std::future<ModelPtr> first = std::async(std::launch::async, [&] { return get_cached_model("medium", factory); });
  // Waits until the first load is under way, so that the second request is sure to arrive during
  // it. This relies on "medium" not being cached yet, since otherwise the factory would never run.
  entered.get_future().wait();
  // The load holds the cache lock; a look-up does not wait for it.
  EXPECT_FALSE(is_model_loaded("medium"));
  std::future<ModelPtr> second = std::async(std::launch::async, [&] { return get_cached_model("medium", factory); });
  // The timeout shows that the second caller waits for the load in progress and neither returns
  // early nor fails.
  EXPECT_EQ(second.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  release.set_value();
  ModelPtr a = first.get(), b = second.get();
  EXPECT_EQ(a, b);
  EXPECT_EQ(loads, 1);
  EXPECT_TRUE(is_model_loaded("medium"));
  EXPECT_TRUE(is_model_loaded("ggml-medium.bin"));
}

TEST(ModelCache, FallsBackToFloat32AndKeepsIt) {
  std::vector<ModelRequest> requests;
  auto model = std::make_shared<FakeModel>();
  auto factory = [&](const ModelRequest& r) -> ModelPtr {
    requests.push_back(r);
    if (r.compute_type == whisper::ComputeType::int8) throw whisper::EngineError("int8 is not supported here");
    return model;
  };
  EXPECT_EQ(get_cached_model("fallback-test", factory, 0), model);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].compute_type, whisper::ComputeType::int8);
  EXPECT_EQ(requests[1].compute_type, whisper::ComputeType::float32);
  for (const auto& r : requests) {
    // The cache passes the name on as given; the fallback of unknown names to "tiny" happens
    // before this call, in transcribe().
    EXPECT_EQ(r.name, "fallback-test");
    EXPECT_EQ(r.device, "cpu");
    EXPECT_EQ(r.threads, 1);  // at least one thread
  }
  // Later calls, with another thread count, get the same object without a load.
  EXPECT_EQ(get_cached_model("fallback-test", factory, 8), model);
  EXPECT_EQ(requests.size(), 2u);
}

TEST(ModelCache, BothComputeTypesFailingIsReportedAndRetriedLater) {
  int calls = 0;
  auto failing = [&](const ModelRequest& r) -> ModelPtr {
    ++calls;
    throw whisper::EngineError(std::string(whisper::compute_type_name(r.compute_type)) + " failed");
  };
  try {
    get_cached_model("failing-test", failing, 3);
    ADD_FAILURE();
  } catch (const std::exception& e) {
    // The message carries the error of the last attempt, float32; the int8 error before it doesn't
    // appear.
    EXPECT_EQ(std::string(e.what()), "Unable to load model 'failing-test': float32 failed");
  }
  EXPECT_EQ(calls, 2);
  // Nothing was cached: the next call loads again.
  auto model = std::make_shared<FakeModel>();
  EXPECT_EQ(get_cached_model("failing-test", [&](const ModelRequest&) { return model; }), model);
}

}  // namespace
}  // namespace nalfor::speech
