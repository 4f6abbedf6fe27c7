/*
 * Checks how the model manager gets a speech model ready: finding or downloading it, loading it
 * through a factory, and reporting by status, toast and ready callbacks. A fake factory replaces
 * real loading, and a fake clock lets hours of progress pass at once. Some tests run the
 * preparation on their own thread, others call start() and wait on a Recorder that is signalled by
 * the ready callback or a critical toast. Loaded models stay in a cache shared by the process, so
 * tests that count loads or watch the cache each use a size of their own.
 */
#include "speech/model_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "support/loopback_hub.h"
#include "support/scratch_dir.h"
#include "platform/environment.h"

namespace nalfor::speech {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Binary megabytes, the unit in which dir_size_mb and the expected status texts count.
constexpr std::uintmax_t MB = 1048576;

// Stands in for a loaded model, so that the seeded files can hold meaningless bytes.
class NullModel : public whisper::Model {
 public:
  whisper::Transcription transcribe(std::span<const float>, const whisper::DecodeOptions&,
                                    const std::function<void(const whisper::Segment&)>&) override {
    return {};
  }
  bool is_multilingual() const override { return true; }
};

// Time that passes only when the progress loop waits; each wait can run a
// step of the test first.
class FakeClock : public ProgressClock {
 public:
  double now() override { return t; }
  // Time moves on before the step runs, so a step sees the new time and may push it further. Once
  // the steps are used up, the next wait raises the stop signal, which keeps a progress loop from
  // running forever.
  bool wait(StopSignal& stop, double seconds) override {
    t += seconds;
    if (!steps.empty()) {
      // The step is taken off the queue before it runs, so the queue's size afterwards tells how
      // many waits did not happen.
      auto step = std::move(steps.front());
      steps.pop_front();
      step();
    } else {
      stop.raise();
    }
    return stop.is_raised();
  }
  double t = 1000.0;
  std::deque<std::function<void()>> steps;
};

// Callbacks that record what they were given, from any thread.
struct Recorder {
  // Callbacks may come from the manager's worker thread, so tests that use start() hold this lock
  // while they read the lists.
  std::mutex mutex;
  std::vector<std::string> statuses;
  std::vector<std::vector<std::string>> toasts;
  int ready_calls = 0;
  std::promise<void> finished;
  // A promise can be fulfilled once and throws the second time. The exchange lets the first final
  // callback through, even if a retry later brings another.
  std::atomic<bool> finished_once{false};

  ModelManager::StatusCallback status() {
    return [this](const std::string& text) {
      std::lock_guard lock(mutex);
      statuses.push_back(text);
    };
  }
  ModelManager::ToastCallback toast() {
    return [this](const std::string& title, const std::string& message, nalfor::platform::Urgency urgency) {
      std::lock_guard lock(mutex);
      toasts.push_back({title, message, std::string(nalfor::platform::urgency_name(urgency))});
      // The normal toast that announces a download is not an end; a critical one is.
      if (urgency == nalfor::platform::Urgency::critical && !finished_once.exchange(true)) finished.set_value();
    };
  }
  ModelManager::ReadyCallback ready() {
    return [this] {
      std::lock_guard lock(mutex);
      ++ready_calls;
      if (!finished_once.exchange(true)) finished.set_value();
    };
  }
  // May be called once for each Recorder, because get_future throws on a second call. The limit
  // turns a hanging preparation into a failure.
  void wait_finished() { ASSERT_EQ(finished.get_future().wait_for(30s), std::future_status::ready); }
};

// The reader holds its own copy of the values, so they stay fixed; a test that changes a setting
// midway uses a SettingsRecord. A key that is absent gives nullopt, while a key set to null gives
// a JSON null.
ModelManager::SettingsReader settings(nlohmann::ordered_json values) {
  return [values](std::string_view key) -> std::optional<nlohmann::ordered_json> {
    auto it = values.find(std::string(key));
    if (it == values.end()) return std::nullopt;
    return *it;
  };
}

void sized_file(const fs::path& path, std::uintmax_t bytes) {
  fs::create_directories(path.parent_path());
  // resize_file needs an existing file. The temporary stream is closed at the end of this
  // statement, before the size is set.
  std::ofstream(path, std::ios::binary).put('x');
  fs::resize_file(path, bytes);  // sparse: no real disk use
}

// Writes the first name of each group of alternatives at 10 bytes, enough for the model to count
// as present when there is no manifest to compare sizes with.
void seed_model(const fs::path& models, const std::string& name) {
  for (const auto& alternatives : repository_for(name).required) sized_file(models / name / alternatives.front(), 10);
}

class ModelManagerTest : public ::testing::Test {
 protected:
  void SetUp() override { models = scratch.path(); }
  ModelManager::Services services(ModelFactory factory = {}) {
    ModelManager::Services s;
    s.models_dir = models;
    s.clock = clock;
    s.factory = factory ? factory : [](const ModelRequest&) { return std::make_shared<NullModel>(); };
    // No waits and a single attempt, so that a failing download is reported quickly.
    s.download_options.pause = [](int) {};
    s.download_options.attempts = 1;
    return s;
  }
  test_support::ScratchDir scratch{"mm"};
  fs::path models;
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
};

TEST(ModelManagerTexts, ProgressText) {
  // The percentage is cut, not rounded, and stops at 99: 300 of 485 is 61.9 and shows 61, and 3500
  // of 3090 shows 99. Megabytes round to the nearest whole number, with halves going to the even
  // one: 242.5 gives 242 and 243.5 gives 244. A size of 0 means unknown and leaves out both
  // percentage and total.
  const std::tuple<double, int, const char*> cases[] = {
      {300.0, 485, "Nalfor - Downloading speech model 61% (300/485 MB)"},
      {3500.0, 3090, "Nalfor - Downloading speech model 99% (3500/3090 MB)"},
      {3089.9, 3090, "Nalfor - Downloading speech model 99% (3090/3090 MB)"},
      {242.5, 485, "Nalfor - Downloading speech model 50% (242/485 MB)"},
      {243.5, 485, "Nalfor - Downloading speech model 50% (244/485 MB)"},
      {0.0, 75, "Nalfor - Downloading speech model 0% (0/75 MB)"},
      {12.5, 0, "Nalfor - Downloading speech model (12 MB)"},
      {13.5, 0, "Nalfor - Downloading speech model (14 MB)"},
  };
  for (const auto& [done, size, text] : cases) EXPECT_EQ(ModelManager::progress_text(done, size), text);
  // While another process (nalfor-transcribe) fetches the same model, the growth is its download's.
  EXPECT_EQ(ModelManager::progress_text(300.0, 485, true),
            "Nalfor - Waiting for another program's download of the speech model 61% (300/485 MB)");
  EXPECT_EQ(ModelManager::progress_text(12.5, 0, true),
            "Nalfor - Waiting for another program's download of the speech model (12 MB)");
}

TEST_F(ModelManagerTest, DirectorySizeCountsFilesAtAnyDepth) {
  sized_file(models / "a.bin", 3 * MB);
  sized_file(models / "x" / "y" / "b.bin.part", MB / 2);
  fs::create_directories(models / "empty");
  // 3 MB plus half a MB in a nested .part file make 3.5, so unfinished downloads count as well. A
  // folder that doesn't exist measures 0 instead of failing.
  EXPECT_DOUBLE_EQ(ModelManager::dir_size_mb(models), 3.5);
  EXPECT_DOUBLE_EQ(ModelManager::dir_size_mb(models / "missing"), 0.0);
}

TEST_F(ModelManagerTest, ProgressLoopMeasuresGrowthFromItsBaseline) {
  sized_file(models / "other" / "model.bin", 100 * MB);  // there before the download
  std::vector<std::string> statuses;
  ModelManager manager(
      settings({{"model", "small"}}), [&](const std::string& s) { statuses.push_back(s); }, {}, {}, services());
  fs::path part = models / "small" / "model.bin.part";
  // The baseline is the 100 MB already there. After the first step the folder holds 400 MB, so 300
  // are reported; after the second, growth is 485.5, shown as 486 and held at 99%. After the
  // third, 20 MB minus 100 would be -80 and is reported as 0. A fourth wait finds no step and ends
  // the loop.
  clock->steps = {
      [&] { sized_file(part, 300 * MB); },
      [&] { sized_file(part, 485 * MB + MB / 2); },
      [&] {  // the other model is deleted meanwhile: growth never goes below zero
        fs::remove_all(models / "other");
        fs::resize_file(part, 20 * MB);
      },
  };
  StopSignal stop;
  manager.progress_loop(stop, 485);
  EXPECT_EQ(statuses, (std::vector<std::string>{
                          "Nalfor - Downloading speech model 61% (300/485 MB)",
                          "Nalfor - Downloading speech model 99% (486/485 MB)",
                          "Nalfor - Downloading speech model 0% (0/485 MB)",
                      }));
}

TEST_F(ModelManagerTest, ProgressLoopGivesUpAfterThreeHours) {
  std::vector<std::string> statuses;
  ModelManager manager(
      settings({}), [&](const std::string& s) { statuses.push_back(s); }, {}, {}, services());
  // The first step jumps close to the limit of 10800 s. The second wait brings the total to 10801
  // s; its status is still reported, and then the loop ends.
  clock->steps = {[&] { clock->t += 10798.0; }, [] {}, [] {}, [] {}};
  StopSignal stop;
  manager.progress_loop(stop, 0);
  // 1.5 s + 10798 s is not yet past the limit; the next wait is.
  EXPECT_EQ(statuses.size(), 2u);
  // Two unused steps and a stop signal that was not raised show that the loop ended by its own
  // limit and not through the clock.
  EXPECT_EQ(clock->steps.size(), 2u);
  EXPECT_FALSE(stop.is_raised());
}

TEST_F(ModelManagerTest, PresentModelIsLoadedWithoutDownloading) {
  seed_model(models, "small");
  Recorder rec;
  std::vector<ModelRequest> requests;
  auto factory = [&](const ModelRequest& r) -> ModelPtr {
    requests.push_back(r);
    return std::make_shared<NullModel>();
  };
  // Another size than the other tests load, so that the process-wide cache is cold.
  storage::SettingsRecord config(nlohmann::ordered_json{{"model", " Small "}, {"threads", 6}});
  // The name " Small " is trimmed and put in lower case before it is used for the folder, the
  // status text and the cache.
  ModelManager manager(config, rec.status(), rec.toast(), rec.ready(), services(factory));
  EXPECT_EQ(manager.model_name(), "small");
  EXPECT_FALSE(manager.needs_download());
  // Works on the calling thread, so the recorded lists can be read below without the lock.
  manager.prepare_on_this_thread();
  EXPECT_TRUE(manager.ready());
  EXPECT_FALSE(manager.error());
  EXPECT_EQ(rec.statuses, (std::vector<std::string>{"Nalfor - Loading speech model (small)...", "Nalfor - Idle"}));
  EXPECT_TRUE(rec.toasts.empty());
  EXPECT_EQ(rec.ready_calls, 1);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].threads, 6);
  EXPECT_EQ(requests[0].download_root, models);
  EXPECT_TRUE(is_model_loaded("small"));
}

TEST_F(ModelManagerTest, NoNetworkEndsUnavailableWithOneCriticalNotice) {
  Recorder rec;
  ModelManager::Services s = services();
  s.download_options.base_url = "http://127.0.0.1:1";  // nothing listens there
  ModelManager manager(settings({{"model", "base.en"}}), rec.status(), rec.toast(), rec.ready(), s);
  EXPECT_TRUE(manager.needs_download());
  manager.start();
  // Returns at the critical toast, so the checks below rely on the error and the last status being
  // set before that toast is sent.
  rec.wait_finished();
  std::lock_guard lock(rec.mutex);
  ASSERT_TRUE(manager.error());
  EXPECT_NE(manager.error()->find("could not download"), std::string::npos) << *manager.error();
  EXPECT_FALSE(manager.ready());
  EXPECT_EQ(rec.statuses.back(), "Nalfor - Speech model unavailable");
  // The announcement of the download comes first and the failure second; the single attempt adds
  // no notice of its own.
  ASSERT_EQ(rec.toasts.size(), 2u);
  EXPECT_EQ(rec.toasts[0],
            (std::vector<std::string>{"Nalfor is downloading its speech model",
                                      "base.en (~145 MB) - one-time setup. Recording works as soon as it finishes.",
                                      "normal"}));
  EXPECT_EQ(rec.toasts[1],
            (std::vector<std::string>{"Nalfor could not prepare its speech model",
                                      "Check your internet connection and restart Nalfor.", "critical"}));
  EXPECT_EQ(rec.ready_calls, 0);
  EXPECT_TRUE(manager.started());
}

TEST_F(ModelManagerTest, AThreadsSettingDictationCannotUseFailsThePreparationInPlainWords) {
  // Text with trailing letters, a null, a number far too large for a thread count, and a plain
  // word. They must be refused before any download or load begins.
  for (nlohmann::ordered_json threads : {nlohmann::ordered_json("4abc"), nlohmann::ordered_json(nullptr),
                                         nlohmann::ordered_json(1e300), nlohmann::ordered_json("many")}) {
    SCOPED_TRACE(threads.dump());
    Recorder rec;
    bool loaded = false;
    ModelManager::Services s = services([&](const ModelRequest&) -> ModelPtr {
      loaded = true;
      return std::make_shared<NullModel>();
    });
    s.download_options.base_url = "http://127.0.0.1:1";  // a download would fail as a connection problem
    ModelManager manager(settings({{"model", "base.en"}, {"threads", threads}}), rec.status(), rec.toast(), rec.ready(),
                         s);
    manager.prepare_on_this_thread();
    EXPECT_FALSE(manager.ready());
    EXPECT_FALSE(loaded);
    ASSERT_EQ(rec.toasts.size(), 1u);  // no download was started
    EXPECT_EQ(rec.toasts[0][0], "Nalfor could not prepare its speech model");
    // The message quotes the value as JSON, so the text 4abc appears within quotation marks and
    // null without them.
    EXPECT_EQ(rec.toasts[0][1],
              "The \"threads\" setting in settings.json must be a whole number such as 4, not " + threads.dump() + ".");
    EXPECT_EQ(rec.statuses.back(), "Nalfor - Speech model unavailable");
  }
}

TEST_F(ModelManagerTest, AFailedPreparationIsTriedAgainAtMostOnceAMinute) {
  seed_model(models, "tiny.en");
  // The manager is given the record itself, which lets the test correct the setting while the
  // manager is alive.
  storage::SettingsRecord config(nlohmann::ordered_json{{"model", "tiny.en"}, {"threads", "many"}});
  Recorder rec;
  ModelManager manager(config, rec.status(), rec.toast(), rec.ready(), services());
  EXPECT_FALSE(manager.retry_if_failed());  // never started
  manager.start();
  rec.wait_finished();
  // Polls for up to 30 s, 3000 times 10 ms. The lock is released before each sleep, otherwise the
  // worker's callbacks could not record anything.
  auto wait_until = [&](const std::function<bool()>& done) {
    for (int i = 0; i < 3000; ++i) {
      {
        std::lock_guard lock(rec.mutex);
        if (done()) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  };
  ASSERT_TRUE(wait_until([&] { return manager.error().has_value(); }));
  EXPECT_FALSE(manager.retry_if_failed());  // within the minute
  // The fake time has stood still since the failure, so this moves it by exactly the interval, and
  // that must already be enough for a retry.
  clock->t += ModelManager::RETRY_INTERVAL_S;
  // No new manager is made, so the retry has to read the settings again to succeed.
  config.set("threads", 2);  // the user mends the setting
  EXPECT_TRUE(manager.retry_if_failed());
  // The Recorder's promise was used up by the first failure, so the success has to be found by
  // polling.
  ASSERT_TRUE(wait_until([&] { return rec.ready_calls == 1; }));
  EXPECT_TRUE(manager.ready());
  EXPECT_FALSE(manager.error());
  EXPECT_FALSE(manager.retry_if_failed());  // ready for good
}

TEST_F(ModelManagerTest, StartRunsThePreparationOnce) {
  seed_model(models, "large-v2");
  std::atomic<int> loads{0};
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto factory = [&](const ModelRequest&) -> ModelPtr {
    ++loads;
    // Holds the first load open until the test releases it, so the second start() is certain to
    // come before that load has ended.
    released.wait();
    return std::make_shared<NullModel>();
  };
  Recorder rec;
  ModelManager manager(settings({{"model", "large-v2"}}), rec.status(), rec.toast(), rec.ready(), services(factory));
  EXPECT_FALSE(manager.started());
  manager.start();
  manager.start();  // while the first is loading
  release.set_value();
  rec.wait_finished();
  manager.start();  // after it has ended
  EXPECT_EQ(loads, 1);
  std::lock_guard lock(rec.mutex);
  EXPECT_EQ(rec.ready_calls, 1);
}

TEST_F(ModelManagerTest, CallbacksStopWhenTheManagerIsGone) {
  seed_model(models, "large-v1");
  // The first promise tells the test that the load has begun, the second lets the load go on.
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  auto factory = [&](const ModelRequest&) -> ModelPtr {
    entered.set_value();
    released.wait();
    return std::make_shared<NullModel>();
  };
  // Shared with the callbacks, so the counter outlives the manager whichever side lets go of it
  // last.
  auto calls = std::make_shared<std::atomic<int>>(0);
  {
    ModelManager manager(
        settings({{"model", "large-v1"}}), [calls](const std::string&) { ++*calls; }, {}, [calls] { ++*calls; },
        services(factory));
    manager.start();
    // Makes sure the load is under way when the manager is destroyed at the end of this block.
    entered.get_future().wait();
  }
  int before = calls->load();
  // The load is released only after the manager is gone, so its destructor must not wait for the
  // load; if it did, the test would hang.
  release.set_value();
  // The load still completes (the model is cached for everyone) but nobody is told.
  for (int i = 0; i < 2000 && !is_model_loaded("large-v1"); ++i) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(is_model_loaded("large-v1"));
  // Leaves a late callback some time to show up in the counter.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(calls->load(), before);
}

TEST_F(ModelManagerTest, FirstStartDownloadsWithProgressAndSecondStartFindsTheModel) {
  auto* server = test_support::LoopbackHub::get();
  if (!server) GTEST_SKIP() << "the loopback model server can't run here";
  std::string tag = test_support::unique_tag();
  auto saved = platform::get_env(BASE_URL_ENV);
  // The manager's options carry no base URL in this test, so the address has to come from the
  // environment. The slow mode gives the progress loop time to report.
  platform::set_env(BASE_URL_ENV, server->base("slow," + tag));

  // Real time for the download, but each 1.5 s of the progress loop lasts 20 ms.
  class QuickClock : public ProgressClock {
   public:
    double now() override { return t; }
    bool wait(StopSignal& stop, double seconds) override {
      t += seconds;
      return stop.wait_for(0.02);
    }
    // Atomic, because the clock can be read on one thread while the progress loop moves it on
    // another.
    std::atomic<double> t{0.0};
  };
  {
    Recorder rec;
    ModelManager::Services s = services();
    s.clock = std::make_shared<QuickClock>();
    ModelManager manager(settings({{"model", "tiny.en"}}), rec.status(), rec.toast(), rec.ready(), s);
    manager.start();
    rec.wait_finished();
    std::lock_guard lock(rec.mutex);
    EXPECT_TRUE(manager.ready()) << manager.error().value_or("");
    // At least one progress line, then loading, then idle. How many progress lines come between
    // depends on real time, so the checks look at the first and the last two.
    ASSERT_GE(rec.statuses.size(), 3u);
    EXPECT_EQ(rec.statuses.front(), "Nalfor - Downloading speech model 0% (0/75 MB)");
    EXPECT_EQ(rec.statuses[rec.statuses.size() - 2], "Nalfor - Loading speech model (tiny.en)...");
    EXPECT_EQ(rec.statuses.back(), "Nalfor - Idle");
    ASSERT_EQ(rec.toasts.size(), 1u);
    EXPECT_EQ(rec.toasts[0][2], "normal");
  }
  EXPECT_TRUE(is_present("tiny.en", models));
  // Under Wine one server serves the tests that run side by side: count this test's requests only.
  auto tagged = [&] {
    size_t n = 0;
    for (const auto& r : server->requests()) n += r.path.find(tag) != std::string::npos;
    return n;
  };
  // Counted after the first manager has finished. The second runs with the same address, so a
  // repeated download would raise this number.
  size_t served = tagged();
  {
    Recorder rec;
    ModelManager manager(settings({{"model", "tiny.en"}}), rec.status(), rec.toast(), rec.ready(), services());
    EXPECT_FALSE(manager.needs_download());
    manager.prepare_on_this_thread();
    EXPECT_TRUE(rec.toasts.empty());
    EXPECT_EQ(rec.statuses.back(), "Nalfor - Idle");
  }
  EXPECT_EQ(tagged(), served);
  // Puts the process-wide variable back for the tests that follow.
  platform::set_env(BASE_URL_ENV, saved);
}

}  // namespace
}  // namespace nalfor::speech
