#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "hotkey/hotkey_manager.h"
#include "platform/standin/hotkey_registrar_standin.h"
#include "platform/standin/keyboard_hook_standin.h"
#include "platform/standin/keyboard_layout_standin.h"

namespace {

using nalfor::HotkeyManager;
using nalfor::platform::HotkeyRegistrarStandin;
using nalfor::platform::KeyboardHookStandin;

constexpr unsigned kAlt = 1, kCtrl = 2, kShift = 4, kSpace = 32;
constexpr unsigned kNoRepeat = 0x4000;

// Waits (briefly) for something another thread does.
template <class Pred>
bool eventually(Pred pred) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

class HotkeyManagerTest : public ::testing::Test {
 protected:
  HotkeyManager::Seams seams() {
    HotkeyManager::Seams s;
    s.registrar = desk;
    s.listener = hook;
    s.layout = std::make_shared<nalfor::platform::UsKeyboardLayoutStandin>();
    s.verdict_timeout = std::chrono::milliseconds(50);
    s.stop_timeout = std::chrono::milliseconds(2000);
    return s;
  }
  std::unique_ptr<HotkeyManager> manager(std::optional<std::string> hotkey = std::nullopt) {
    return std::make_unique<HotkeyManager>(
        HotkeyManager::Callback([this](const std::string& event) {
          std::lock_guard lock(mutex);
          events.push_back(event);
          threads.push_back(std::this_thread::get_id());
        }),
        std::move(hotkey), seams());
  }
  std::size_t event_count() {
    std::lock_guard lock(mutex);
    return events.size();
  }
  void take_all_defaults(unsigned long code = 1409) {
    desk->take(kAlt, kSpace, code);
    desk->take(kCtrl | kAlt, kSpace, code);
    desk->take(kCtrl | kShift, kSpace, code);
  }

  std::shared_ptr<HotkeyRegistrarStandin> desk = std::make_shared<HotkeyRegistrarStandin>();
  std::shared_ptr<KeyboardHookStandin> hook = std::make_shared<KeyboardHookStandin>();
  std::mutex mutex;
  std::vector<std::string> events;
  std::vector<std::thread::id> threads;
};

TEST_F(HotkeyManagerTest, RegistersTheFreeDefaultOnItsOwnThread) {
  auto m = manager();
  ASSERT_TRUE(m->start());
  EXPECT_EQ(m->backend(), "win32");
  EXPECT_EQ(m->active_hotkey(), "<alt>+<space>");
  EXPECT_EQ(m->last_error(), std::nullopt);
  EXPECT_EQ(m->last_error_code(), std::nullopt);

  const auto regs = desk->registrations();
  ASSERT_EQ(regs.size(), 1u);  // no fallback was tried
  const auto& reg = regs.at({kAlt, kSpace});
  EXPECT_EQ(reg.modifiers, kAlt | kNoRepeat);
  EXPECT_EQ(desk->thread_name(reg.thread_id), "nalfor-hotkey");

  // Held down, the combination counts once; a new press counts again.
  ASSERT_TRUE(desk->press(kAlt, kSpace));
  EXPECT_FALSE(desk->repeat(kAlt, kSpace));
  ASSERT_TRUE(desk->press(kAlt, kSpace));
  ASSERT_TRUE(eventually([&] { return event_count() == 2; }));
  EXPECT_EQ(events, (std::vector<std::string>{"toggle", "toggle"}));
  EXPECT_NE(threads[0], std::this_thread::get_id());
  // Other messages on the thread are not presses.
  desk->post(reg.thread_id, 0x0113);
  EXPECT_FALSE(desk->press(kCtrl | kAlt, kSpace));

  m->stop();
  EXPECT_EQ(m->backend(), std::nullopt);
  EXPECT_EQ(m->active_hotkey(), "<alt>+<space>");  // stop leaves it
  EXPECT_TRUE(desk->registrations().empty());
  EXPECT_EQ(desk->running_loops(), 0);
  EXPECT_EQ(event_count(), 2u);
}

TEST_F(HotkeyManagerTest, TakenDefaultFallsBackToTheFirstFreeCandidate) {
  desk->take(kAlt, kSpace, 1409);
  auto m = manager();
  ASSERT_TRUE(m->start());
  EXPECT_EQ(m->backend(), "win32");
  EXPECT_EQ(m->active_hotkey(), "<ctrl>+<alt>+<space>");
  EXPECT_EQ(m->last_error(), std::nullopt);
  EXPECT_EQ(m->last_error_code(), 1409u);
  EXPECT_EQ(desk->registrations().size(), 1u);
  ASSERT_TRUE(desk->press(kCtrl | kAlt, kSpace));
  ASSERT_TRUE(eventually([&] { return event_count() == 1; }));
}

struct CandidateCase {
  std::optional<std::string> configured;
  std::string errors;
};

TEST_F(HotkeyManagerTest, TriesEachCandidateOnceInOrder) {
  const std::string taken = ": already registered by another app";
  const CandidateCase cases[] = {
      {std::nullopt, "<alt>+<space>" + taken + "; <ctrl>+<alt>+<space>" + taken + "; <ctrl>+<shift>+<space>" + taken},
      {"", "<alt>+<space>" + taken + "; <ctrl>+<alt>+<space>" + taken + "; <ctrl>+<shift>+<space>" + taken},
      {"<ctrl>+<shift>+<space>", "<ctrl>+<shift>+<space>" + taken + "; <ctrl>+<alt>+<space>" + taken},
      // Another spelling of a fallback is a different text: three candidates.
      {"<Ctrl>+<Shift>+<Space>",
       "<Ctrl>+<Shift>+<Space>" + taken + "; <ctrl>+<alt>+<space>" + taken + "; <ctrl>+<shift>+<space>" + taken},
      {"<alt>+<bogus>", "<alt>+<bogus>: unknown hotkey token 'bogus'; <ctrl>+<alt>+<space>" + taken +
                            "; <ctrl>+<shift>+<space>" + taken},
  };
  hook->set_available(false);
  take_all_defaults();
  for (const CandidateCase& c : cases) {
    SCOPED_TRACE(c.configured.value_or("(absent)"));
    auto m = manager(c.configured);
    EXPECT_FALSE(m->start());
    EXPECT_EQ(m->backend(), std::nullopt);
    EXPECT_EQ(m->active_hotkey(), std::nullopt);
    EXPECT_EQ(m->last_error(), c.errors);
    EXPECT_EQ(m->last_error_code(), 1409u);
  }
}

TEST_F(HotkeyManagerTest, UnparsableConfigurationStillRegistersAFallback) {
  auto m = manager("<alt>+<bogus>");
  ASSERT_TRUE(m->start());
  EXPECT_EQ(m->active_hotkey(), "<ctrl>+<alt>+<space>");
  EXPECT_EQ(m->last_error(), std::nullopt);
}

TEST_F(HotkeyManagerTest, NamesEachRefusalReason) {
  const std::pair<unsigned long, std::string> cases[] = {
      {1409, "already registered by another app"},
      {1459, "no interactive desktop (session 0 / service context)"},
      {5, "RegisterHotKey failed (error 5)"},
  };
  for (const auto& [code, reason] : cases) {
    desk->take(kAlt, kSpace, code);
    auto m = manager();
    EXPECT_FALSE(m->_start_win32(kAlt, kSpace));
    EXPECT_EQ(m->last_error(), reason);
    EXPECT_EQ(m->last_error_code(), code);
  }
  EXPECT_TRUE(desk->registrations().empty());
}

TEST_F(HotkeyManagerTest, ListenerServesWhenNothingCanBeRegistered) {
  take_all_defaults();
  auto m = manager("<ctrl>+<alt>+<f24>");
  desk->take(kCtrl | kAlt, 135);
  testing::internal::CaptureStderr();
  ASSERT_TRUE(m->start());
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(log, "Nalfor: hotkey via keyhook fallback (key not suppressed)\r\n");
  EXPECT_EQ(m->backend(), "keyhook");
  EXPECT_EQ(m->active_hotkey(), "<ctrl>+<alt>+<f24>");  // the configured one, not a fallback
  EXPECT_EQ(m->last_error(), std::nullopt);
  EXPECT_EQ(hook->running(), 1);

  hook->press(kCtrl | kAlt, 135);
  hook->press(kCtrl | kAlt, 135, /*is_repeat=*/true);
  hook->press(kCtrl | kAlt, 135);  // still held: no new press
  hook->release(135);
  hook->press(kCtrl, 135);  // other modifiers
  hook->release(135);
  hook->press(kCtrl | kAlt, 134);
  hook->press(kCtrl | kAlt, 135);
  hook->drain();
  EXPECT_EQ(event_count(), 2u);
  EXPECT_NE(threads.at(0), std::this_thread::get_id());

  EXPECT_TRUE(m->start());  // already live
  EXPECT_EQ(hook->running(), 1);
  m->stop();
  EXPECT_EQ(hook->running(), 0);
  EXPECT_EQ(m->backend(), std::nullopt);
}

TEST_F(HotkeyManagerTest, FailingListenerLeavesOnlyTheRegistrationErrors) {
  take_all_defaults();
  const std::string all =
      "<alt>+<space>: already registered by another app; <ctrl>+<alt>+<space>: already registered by another "
      "app; <ctrl>+<shift>+<space>: already registered by another app";
  for (int variant = 0; variant < 3; ++variant) {
    SCOPED_TRACE(variant);
    hook->set_available(variant != 0);
    hook->fail_create(variant == 1 ? std::optional<std::string>("no hook today") : std::nullopt);
    hook->fail_start(variant == 2 ? std::optional<std::string>("hook refused") : std::nullopt);
    auto m = manager();
    EXPECT_FALSE(m->start());
    EXPECT_EQ(m->backend(), std::nullopt);
    EXPECT_EQ(m->last_error(), all);
    EXPECT_EQ(hook->running(), 0);
  }
}

TEST_F(HotkeyManagerTest, ListenerAttemptReportsItsOwnReason) {
  auto m = manager();
  hook->set_available(false);
  EXPECT_FALSE(m->_start_listener("<alt>+<space>"));
  EXPECT_EQ(m->last_error(), "keyhook is not installed");
  hook->set_available(true);
  hook->fail_start("hook refused");
  EXPECT_FALSE(m->_start_listener("<alt>+<space>"));
  EXPECT_EQ(m->last_error(), "hook refused");
  EXPECT_FALSE(m->_start_listener("<alt>"));
  EXPECT_EQ(m->last_error(), "hotkey has no key: <alt>");
}

TEST_F(HotkeyManagerTest, StartWhileLiveChangesNothingAndStopAllowsARestart) {
  auto m = manager();
  m->stop();  // nothing live: nothing happens
  EXPECT_EQ(m->backend(), std::nullopt);
  ASSERT_TRUE(m->start());
  ASSERT_TRUE(m->start());
  EXPECT_EQ(desk->register_calls(), 1);
  m->stop();
  m->stop();
  EXPECT_TRUE(desk->registrations().empty());
  ASSERT_TRUE(m->start());
  EXPECT_EQ(desk->register_calls(), 2);
  EXPECT_EQ(desk->registrations().size(), 1u);
  EXPECT_TRUE(eventually([&] { return desk->running_loops() == 1; }));
}

TEST_F(HotkeyManagerTest, SilentRegistrationCountsAsFailedAndCleansUpWhenItAnswersLate) {
  hook->set_available(false);
  desk->stall_registrations();
  auto m = manager();
  EXPECT_FALSE(m->start());
  EXPECT_EQ(m->last_error_code(), std::nullopt);
  EXPECT_EQ(m->last_error(),
            "<alt>+<space>: RegisterHotKey failed (error timeout); <ctrl>+<alt>+<space>: RegisterHotKey failed "
            "(error timeout); <ctrl>+<shift>+<space>: RegisterHotKey failed (error timeout)");
  ASSERT_TRUE(eventually([&] { return desk->stalled_calls() == 3; }));  // all three are waiting
  desk->resume_registrations();
  // Each late thread registers, finds it came too late, unregisters and ends
  // (none may still be on its way to registering when the next start begins).
  EXPECT_TRUE(eventually([&] {
    return desk->stalled_calls() == 0 && desk->registrations().empty() && desk->running_loops() == 0;
  }));
  EXPECT_TRUE(desk->registrations().empty());
  EXPECT_EQ(desk->running_loops(), 0);
  ASSERT_TRUE(m->start());
  EXPECT_EQ(m->active_hotkey(), "<alt>+<space>");
}

TEST_F(HotkeyManagerTest, FailingCallbackEndsTheLoopAndUnregisters) {
  HotkeyManager m(HotkeyManager::Callback([](const std::string&) { throw std::runtime_error("handler broke"); }),
                  std::nullopt, seams());
  ASSERT_TRUE(m.start());
  testing::internal::CaptureStderr();
  ASSERT_TRUE(desk->press(kAlt, kSpace));
  EXPECT_TRUE(eventually([&] { return desk->running_loops() == 0; }));
  EXPECT_TRUE(eventually([&] { return desk->registrations().empty(); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("handler broke"), std::string::npos);
  EXPECT_EQ(m.backend(), "win32");  // until stop
  m.stop();
  EXPECT_EQ(m.backend(), std::nullopt);
}

TEST_F(HotkeyManagerTest, MessageLoopErrorUnregisters) {
  auto m = manager();
  ASSERT_TRUE(m->start());
  desk->fail_next_get_message();
  EXPECT_TRUE(eventually([&] { return desk->registrations().empty() && desk->running_loops() == 0; }));
  m->stop();
}

TEST_F(HotkeyManagerTest, CallbackWithoutParametersAndNoCallback) {
  std::atomic<int> calls{0};
  HotkeyManager plain(HotkeyManager::PlainCallback([&] { ++calls; }), "<shift>+<f2>", seams());
  ASSERT_TRUE(plain.start());
  plain._emit("toggle");
  ASSERT_TRUE(desk->press(kShift, 113));
  EXPECT_TRUE(eventually([&] { return calls == 2; }));

  HotkeyManager silent(HotkeyManager::Callback(), "<shift>+<f3>", seams());
  silent._emit("toggle");
  ASSERT_TRUE(silent.start());
  ASSERT_TRUE(desk->press(kShift, 114));
  silent.stop();
}

}  // namespace
