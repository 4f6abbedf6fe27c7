#include "core/app.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "core/notifications.h"
#include "core/version.h"
#include "app_harness.h"
#include "log_capture.h"
#include "platform/environment.h"
#include "platform/standin/event_loop_standin.h"

using namespace std::chrono_literals;
using nalfor::core::NalforApp;
using nalfor::platform::EventLoopStandin;
using nalfor::platform::Urgency;
using nalfor::testing::logged_lines;
using ::testing::ElementsAre;

namespace {

// An application on a loop with manual time and a clock the test moves.
class AppTest : public ::testing::Test {
 protected:
  void SetUp() override { make_app(); }
  void TearDown() override { nalfor::core::set_tray_icon(nullptr); }

  void make_app() {
    harness.reset();
    nalfor::testing::AppHarness::Options options;
    options.monotonic = [this] { return clock.load(); };
    harness = std::make_unique<nalfor::testing::AppHarness>(std::move(options));
    loop = harness->loop;
    app = harness->app.get();
  }

  void turn() { harness->turn(); }

  std::atomic<double> clock = 1000.0;
  EventLoopStandin* loop = nullptr;
  std::unique_ptr<nalfor::testing::AppHarness> harness;
  NalforApp* app = nullptr;
};

class FakeIcon : public nalfor::core::BalloonTarget {
 public:
  void show_balloon(std::string_view title, std::string_view message) override {
    if (fail) throw std::runtime_error("no balloon");
    shown.push_back(std::string(title) + "|" + std::string(message));
  }
  bool fail = false;
  std::vector<std::string> shown;
};

}  // namespace

TEST_F(AppTest, RootWindowIsHiddenAndAQueuedCallWakesTheLoop) {
  EXPECT_EQ(loop->title(), "Nalfor");
  EXPECT_FALSE(loop->visible());
  std::vector<int> ran;
  // A queued call wakes the loop: it runs on the next turn, with no time passing.
  app->gui().ui_call([&] { ran.push_back(1); });
  EXPECT_TRUE(ran.empty());
  loop->run_due();
  EXPECT_EQ(ran, std::vector<int>{1});
}

TEST_F(AppTest, DrainRunsAtMostOneHundredCallsPerTurnInQueueOrder) {
  // The loop's own work (here two timers set after the calls were queued) is
  // served between the drain's turns.
  std::vector<int> ran;
  for (int i = 0; i < 250; ++i) app->gui().ui_call([&ran](int n) { ran.push_back(n); }, i);
  std::vector<std::size_t> seen_by_timers;
  for (int t = 0; t < 2; ++t) loop->after(0ms, [&] { seen_by_timers.push_back(ran.size()); });
  loop->run_due();
  EXPECT_EQ(seen_by_timers, (std::vector<std::size_t>{100, 100}));
  ASSERT_EQ(ran.size(), 250u);
  for (int i = 0; i < 250; ++i) ASSERT_EQ(ran[i], i);
}

TEST_F(AppTest, FailingCallIsLoggedAndTheNextStillRunsInTheSameTurn) {
  bool after = false;
  app->gui().ui_call([] { throw std::runtime_error("disk on fire"); });
  app->gui().ui_call([] { throw 42; });
  app->gui().ui_call([&] { after = true; });
  auto lines = logged_lines([&] { turn(); });
  EXPECT_THAT(lines, ElementsAre("Nalfor UI callback error: disk on fire", "Nalfor UI callback error: unknown error"));
  EXPECT_TRUE(after);
}

TEST_F(AppTest, CallsQueuedByARunningCallShareTheTurnWhileItsCountLasts) {
  std::vector<int> ran;
  for (int i = 0; i < 98; ++i) app->gui().ui_call([&] { ran.push_back(0); });
  app->gui().ui_call([&] {
    ran.push_back(1);
    app->gui().ui_call([&] { ran.push_back(2); });  // 100th of the turn
    app->gui().ui_call([&] { ran.push_back(3); });  // next turn
  });
  std::size_t seen_by_timer = 0;
  loop->after(0ms, [&] { seen_by_timer = ran.size(); });
  loop->run_due();
  EXPECT_EQ(seen_by_timer, 100u);
  ASSERT_EQ(ran.size(), 101u);
  EXPECT_EQ(ran[99], 2);
  EXPECT_EQ(ran.back(), 3);
}

TEST_F(AppTest, UiCallFromManyThreadsLosesNothing) {
  std::atomic<int> sum{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) app->gui().ui_call([&sum](int n) { sum += n; }, 1);
    });
  }
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < 8; ++t) turn();
  EXPECT_EQ(sum.load(), 800);
}

TEST_F(AppTest, ToastDeduplicationAndCooldown) {
  struct Step {
    double at;
    const char* title;
    const char* message;
    nalfor::platform::Urgency urgency;
    std::optional<std::string_view> key;
    double cooldown;
    bool shown;
  };
  // Times are seconds after the first call; every table starts from a fresh app.
  const std::vector<std::vector<Step>> tables = {
      // Same key 1 s apart: suppressed; 2.5 s after the first: shown, since the
      // suppressed call did not move the stored time.
      {{0.0, "A", "one", Urgency::normal, "k", 2.0, true},
       {1.0, "B", "two", Urgency::normal, "k", 2.0, false},
       {2.5, "C", "three", Urgency::normal, "k", 2.0, true}},
      // An empty key is no key: identical calls suppress each other, different ones don't.
      {{0.0, "A", "m", Urgency::normal, "", 2.0, true},
       {0.5, "A", "m", Urgency::normal, std::nullopt, 2.0, false},
       {0.6, "A", "m2", Urgency::normal, "", 2.0, true}},
      // Different urgencies without a key are different notifications.
      {{0.0, "A", "m", Urgency::normal, std::nullopt, 2.0, true},
       {0.1, "A", "m", Urgency::critical, std::nullopt, 2.0, true}},
      // The cooldown compared is the current call's.
      {{0.0, "A", "m", Urgency::normal, "k", 10.0, true}, {1.0, "A", "m", Urgency::normal, "k", 0.5, true}},
      // Exactly the cooldown later is no longer within it.
      {{0.0, "A", "m", Urgency::normal, "k", 2.0, true}, {2.0, "A", "m", Urgency::normal, "k", 2.0, true}},
  };
  for (std::size_t t = 0; t < tables.size(); ++t) {
    make_app();
    for (const Step& step : tables[t]) {
      clock = 1000.0 + step.at;
      auto lines =
          logged_lines([&] { app->notifier().toast(step.title, step.message, step.urgency, step.key, step.cooldown); });
      SCOPED_TRACE("table " + std::to_string(t) + " at " + std::to_string(step.at));
      if (step.shown) {
        EXPECT_THAT(lines, ElementsAre(std::string("Nalfor toast: ") + step.title + " - " + step.message,
                                       std::string("Nalfor: ") + step.title + " - " + step.message));
      } else {
        EXPECT_TRUE(lines.empty());
      }
    }
  }
}

TEST_F(AppTest, ToastsBecomeBalloonsOnceATrayIconIsRegistered) {
  auto icon = std::make_shared<FakeIcon>();
  nalfor::core::set_tray_icon(icon);
  auto lines = logged_lines([&] { app->notifier().toast("Nalfor heard silence", "Nothing to transcribe."); });
  EXPECT_THAT(lines, ElementsAre("Nalfor toast: Nalfor heard silence - Nothing to transcribe."));
  EXPECT_THAT(icon->shown, ElementsAre("Nalfor heard silence|Nothing to transcribe."));

  icon->fail = true;  // e.g. the icon has been stopped
  lines = logged_lines([&] { app->notifier().toast("T", "failed balloon"); });
  EXPECT_THAT(lines, ElementsAre("Nalfor toast: T - failed balloon", "Nalfor: T - failed balloon"));

  icon.reset();  // released: no icon any more
  lines = logged_lines([&] { app->notifier().toast("T", "gone"); });
  EXPECT_THAT(lines, ElementsAre("Nalfor toast: T - gone", "Nalfor: T - gone"));
}

TEST_F(AppTest, StatusLabelFromAnotherThreadAppliesAtTheNextTurnAndTheLaterWins) {
  EXPECT_EQ(app->status_line().tray_status_label(), "Nalfor - Starting...");
  std::thread([&] {
    app->status_line().update_tray_status("Nalfor - Recording...");
    app->status_line().update_tray_status("Nalfor - Transcribing...");
  }).join();
  EXPECT_EQ(app->status_line().tray_status_label(), "Nalfor - Starting...");
  turn();
  EXPECT_EQ(app->status_line().tray_status_label(), "Nalfor - Transcribing...");
}

TEST_F(AppTest, StatusLabelCanBeReadWhileTheGuiThreadWritesIt) {
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop) {
      std::string label = app->status_line().tray_status_label();
      ASSERT_EQ(label.rfind("Nalfor - ", 0), 0u);
    }
  });
  for (int i = 0; i < 2000; ++i) app->status_line().set_menu_status(i % 2 ? "Nalfor - Idle" : "Nalfor - Recording...");
  stop = true;
  reader.join();
}

TEST_F(AppTest, DebugLinesOnlyWhenSwitchedOnAtConstruction) {
  auto quiet = logged_lines([&] { app->debug()("hidden"); });
  EXPECT_TRUE(quiet.empty());
  {
    auto previous = nalfor::platform::get_env("NALFOR_DEBUG");
    nalfor::platform::set_env("NALFOR_DEBUG", "1");
    make_app();
    nalfor::platform::set_env("NALFOR_DEBUG", previous);
  }
  auto lines = logged_lines([&] { app->debug()("shown"); });
  EXPECT_THAT(lines, ElementsAre("Nalfor debug: shown"));
}

TEST_F(AppTest, QuitDestroysTheRootWindowOnTheNextTurnAndEndsRun) {
  std::vector<std::string> ran;
  app->gui().ui_call([&] {
    ran.push_back("before");
    loop->wake();  // as a call queued now by another thread would: a turn before quit's own ends
  });
  app->gui().ui_call([&] {
    app->quit();
    EXPECT_FALSE(loop->destroyed());  // not while the call that ran quit is running
  });
  app->gui().ui_call([&] { ran.push_back("same turn"); });
  for (int i = 0; i < 150; ++i) app->gui().ui_call([&] { ran.push_back("later"); });

  std::vector<std::string> lines = logged_lines([&] { app->run(); });
  EXPECT_TRUE(loop->destroyed());
  // The components add lines of their own (hotkey, model); these two frame the run.
  std::string started = "Nalfor " + std::string(nalfor::core::VERSION) + " started (pid " +
                        std::to_string(nalfor::platform::process_id()) + ")";
  auto at_started = std::find(lines.begin(), lines.end(), started);
  auto at_quitting = std::find(lines.begin(), lines.end(), "Nalfor quitting");
  ASSERT_NE(at_started, lines.end());
  ASSERT_NE(at_quitting, lines.end());
  EXPECT_LT(at_started, at_quitting);
  // The turn that ran quit finishes its 100 calls; the rest never run.
  EXPECT_EQ(ran.size(), 99u);
  EXPECT_EQ(ran[1], "same turn");
}

TEST_F(AppTest, InterruptEndsRunWithoutDestroyingAndQuitThenOnlyLogs) {
  app->gui().ui_call([&] { loop->interrupt(); });
  auto lines = logged_lines([&] {
    app->run();
    app->quit();
  });
  EXPECT_FALSE(loop->destroyed());
  EXPECT_THAT(lines, ::testing::Contains("Nalfor quitting"));
}
