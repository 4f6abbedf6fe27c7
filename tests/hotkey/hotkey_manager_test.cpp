#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "hotkey/hotkey_manager.h"
#include "platform/standin/hotkey_service_standin.h"
#include "platform/standin/keyboard_hook_standin.h"
#include "platform/standin/keyboard_layout_standin.h"

namespace {

using nalfor::hotkey::HotkeyManager;
using nalfor::platform::Chord;
using nalfor::platform::HotkeyServiceStandin;
using nalfor::platform::KeyboardHookStandin;
using nalfor::platform::Modifiers;
using nalfor::platform::RefusalReason;

constexpr Modifiers kAlt = Modifiers::alt, kCtrl = Modifiers::ctrl, kShift = Modifiers::shift;
// The key code that "<space>" parses to, so the chords below equal what the manager registers for
// its texts.
constexpr unsigned kSpace = 32;
// The default and the two fallbacks, in the order in which start() tries them.
const Chord kAltSpace{kAlt, kSpace}, kCtrlAltSpace{kCtrl | kAlt, kSpace}, kCtrlShiftSpace{kCtrl | kShift, kSpace};

// Waits (briefly) for something another thread does.
template <class Pred>
bool eventually(Pred pred) {
  // The steady clock keeps the limit right even if the system time is changed during the wait.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // The condition is checked before the deadline, so one that already holds returns at once. It
  // runs many times, so it must have no side effects and must take any lock it needs itself.
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Managers made here capture the fixture in their callback. They are locals of the test body and
// so are destroyed before the fixture members that the callback writes to.
class HotkeyManagerTest : public ::testing::Test {
 protected:
  // Each call builds a new Seams, but desk and hook stay the same objects. A test can therefore
  // change what they refuse before or after it creates the manager.
  HotkeyManager::Seams seams() {
    HotkeyManager::Seams s;
    s.hotkeys = desk;
    s.listener = hook;
    s.layout = std::make_shared<nalfor::platform::UsKeyboardLayoutStandin>();
    // A registration without an answer in this time counts as failed with "error timeout". The
    // stalled test runs into it for three candidates, so a larger value makes that test slower.
    s.verdict_timeout = std::chrono::milliseconds(50);
    s.stop_timeout = std::chrono::milliseconds(2000);
    return s;
  }
  // Without an argument the manager falls back on the default hotkey. The callback appends to both
  // lists under one lock, so threads[i] is the thread that delivered events[i].
  std::unique_ptr<HotkeyManager> manager(std::optional<std::string> hotkey = std::nullopt) {
    return std::make_unique<HotkeyManager>(HotkeyManager::Callback([this](nalfor::hotkey::HotkeyEvent event) {
                                             std::lock_guard lock(mutex);
                                             events.emplace_back(nalfor::hotkey::hotkey_event_name(event));
                                             threads.push_back(std::this_thread::get_id());
                                           }),
                                           std::move(hotkey), seams());
  }
  std::size_t event_count() {
    std::lock_guard lock(mutex);
    return events.size();
  }
  // Returns a copy made under the lock, so the caller can compare it while the callback goes on
  // appending.
  std::vector<std::string> seen() {
    std::lock_guard lock(mutex);
    return events;
  }
  // With these three refused, start() without a configured hotkey can only end with the listener,
  // or fail if the hook is not available either.
  void take_all_defaults() {
    desk->take(kAltSpace);
    desk->take(kCtrlAltSpace);
    desk->take(kCtrlShiftSpace);
  }

  std::shared_ptr<HotkeyServiceStandin> desk = std::make_shared<HotkeyServiceStandin>();
  std::shared_ptr<KeyboardHookStandin> hook = std::make_shared<KeyboardHookStandin>();
  // Guards events and threads, which the callback fills from the manager's thread.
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

  EXPECT_EQ(desk->registrations(), std::vector<Chord>{kAltSpace});  // no fallback was tried

  // Each press and each release is reported; another chord is not ours.
  ASSERT_TRUE(desk->press(kAltSpace));
  ASSERT_TRUE(desk->release(kAltSpace));
  ASSERT_TRUE(desk->tap(kAltSpace));
  // A tap reports false when nobody has registered the chord, and it adds no event.
  EXPECT_FALSE(desk->tap(kCtrlAltSpace));
  // The callback runs on another thread, so the events may come after the key calls return. Four
  // are due: one press, one release and the pair from the tap.
  ASSERT_TRUE(eventually([&] { return event_count() == 4; }));
  EXPECT_EQ(seen(), (std::vector<std::string>{"press", "release", "press", "release"}));
  EXPECT_NE(threads[0], std::this_thread::get_id());

  // Stopped while held: the release still comes.
  ASSERT_TRUE(desk->press(kAltSpace));
  // The key is still down here. The release is already in the list when stop() returns, so the
  // next check needs no polling.
  m->stop();
  EXPECT_EQ(seen(), (std::vector<std::string>{"press", "release", "press", "release", "press", "release"}));
  EXPECT_EQ(m->backend(), std::nullopt);
  EXPECT_EQ(m->active_hotkey(), "<alt>+<space>");  // stop leaves it
  EXPECT_TRUE(desk->registrations().empty());
  EXPECT_EQ(desk->running_loops(), 0);
}

TEST_F(HotkeyManagerTest, TakenDefaultFallsBackToTheFirstFreeCandidate) {
  desk->take(kAltSpace);
  auto m = manager();
  ASSERT_TRUE(m->start());
  EXPECT_EQ(m->backend(), "win32");
  EXPECT_EQ(m->active_hotkey(), "<ctrl>+<alt>+<space>");
  EXPECT_EQ(m->last_error(), std::nullopt);
  // The start succeeded, so the error text is empty, but the code from the refused default is
  // kept.
  EXPECT_EQ(m->last_error_code(), 1409u);
  EXPECT_EQ(desk->registrations().size(), 1u);
  ASSERT_TRUE(desk->press(kCtrlAltSpace));
  ASSERT_TRUE(eventually([&] { return event_count() == 1; }));
}

// One configured text and the full error that start() leaves when every candidate fails: "text:
// reason" for each one, joined by "; ".
struct CandidateCase {
  std::optional<std::string> configured;
  std::string errors;
};

// The candidates are the configured text, or the default if it is absent or empty, followed by the
// fallbacks. A fallback whose text was already tried is skipped: "<ctrl>+<shift>+<space>" gives
// two entries, not three.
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
  // With a working hook start() would succeed through the listener and the collected errors would
  // not show.
  hook->set_available(false);
  take_all_defaults();
  for (const CandidateCase& c : cases) {
    SCOPED_TRACE(c.configured.value_or("(absent)"));
    auto m = manager(c.configured);
    EXPECT_FALSE(m->start());
    EXPECT_EQ(m->backend(), std::nullopt);
    EXPECT_EQ(m->active_hotkey(), std::nullopt);
    EXPECT_EQ(m->last_error(), c.errors);
    // This holds for the unparsable text too: it has no system code itself, but the fallbacks
    // refused after it set one.
    EXPECT_EQ(m->last_error_code(), 1409u);
  }
}

// A text that can't be parsed costs only its own place in the list; the next candidate is still
// tried, and its success clears the error.
TEST_F(HotkeyManagerTest, UnparsableConfigurationStillRegistersAFallback) {
  auto m = manager("<alt>+<bogus>");
  ASSERT_TRUE(m->start());
  EXPECT_EQ(m->active_hotkey(), "<ctrl>+<alt>+<space>");
  EXPECT_EQ(m->last_error(), std::nullopt);
}

// Calls the registration step directly, so the message is the bare reason without the "text: "
// that start() puts before it.
TEST_F(HotkeyManagerTest, NamesEachRefusalReason) {
  const std::tuple<RefusalReason, unsigned long, std::string> cases[] = {
      {RefusalReason::taken, 1409, "already registered by another app"},
      {RefusalReason::no_interactive_desktop, 1459, "no interactive desktop (session 0 / service context)"},
      {RefusalReason::other, 5, "RegisterHotKey failed (error 5)"},
  };
  for (const auto& [why, code, reason] : cases) {
    // Taking the same chord again replaces the refusal set in the round before.
    desk->take(kAltSpace, why, code);
    auto m = manager();
    EXPECT_FALSE(m->start_win32(kAltSpace));
    EXPECT_EQ(m->last_error(), reason);
    EXPECT_EQ(m->last_error_code(), code);
  }
  EXPECT_TRUE(desk->registrations().empty());
}

TEST_F(HotkeyManagerTest, ListenerServesWhenNothingCanBeRegistered) {
  take_all_defaults();
  auto m = manager("<ctrl>+<alt>+<f24>");
  // F24 has key code 111 + 24 = 135. With this chord refused as well, no candidate is left to
  // register.
  desk->take({kCtrl | kAlt, 135});
  // The message is written during start(), so the capture has to begin before it.
  testing::internal::CaptureStderr();
  ASSERT_TRUE(m->start());
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(log, "Nalfor: hotkey via keyhook fallback (key not suppressed)\r\n");
  EXPECT_EQ(m->backend(), "keyhook");
  EXPECT_EQ(m->active_hotkey(), "<ctrl>+<alt>+<f24>");  // the configured one, not a fallback
  EXPECT_EQ(m->last_error(), std::nullopt);
  EXPECT_EQ(hook->running(), 1);

  const Chord f24{kCtrl | kAlt, 135};
  hook->press(f24);
  hook->press(f24, /*is_repeat=*/true);
  hook->press(f24);  // still held: no new press
  hook->release(135);
  // The key matches but Alt is missing, so no press is reported, and the key going up then has no
  // press to end.
  hook->press({kCtrl, 135});  // other modifiers: neither press nor release
  hook->release(135);
  hook->press({kCtrl | kAlt, 134});
  hook->press(f24);
  hook->drain();
  // Of the eight hook calls above, three count: the first press, the release that ends it and the
  // last press.
  EXPECT_EQ(seen(), (std::vector<std::string>{"press", "release", "press"}));
  EXPECT_NE(threads.at(0), std::this_thread::get_id());

  EXPECT_TRUE(m->start());  // already live
  EXPECT_EQ(hook->running(), 1);
  m->stop();  // while held: released
  EXPECT_EQ(seen(), (std::vector<std::string>{"press", "release", "press", "release"}));
  EXPECT_EQ(hook->running(), 0);
  EXPECT_EQ(m->backend(), std::nullopt);
}

// The listener fails in a different way each round: not available, not created, not started. The
// error lists the refused registrations alone and leaves the listener's reason out.
TEST_F(HotkeyManagerTest, FailingListenerLeavesOnlyTheRegistrationErrors) {
  take_all_defaults();
  const std::string all =
      "<alt>+<space>: already registered by another app; <ctrl>+<alt>+<space>: already registered by another "
      "app; <ctrl>+<shift>+<space>: already registered by another app";
  for (int variant = 0; variant < 3; ++variant) {
    SCOPED_TRACE(variant);
    // Each setting is written in every round, so the fault of the round before is cleared and just
    // one is active.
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

// Called directly, start_listener() does give its own reason, which start() leaves out of its
// combined error.
TEST_F(HotkeyManagerTest, ListenerAttemptReportsItsOwnReason) {
  auto m = manager();
  hook->set_available(false);
  EXPECT_FALSE(m->start_listener("<alt>+<space>"));
  EXPECT_EQ(m->last_error(), "keyhook is not installed");
  hook->set_available(true);
  hook->fail_start("hook refused");
  EXPECT_FALSE(m->start_listener("<alt>+<space>"));
  EXPECT_EQ(m->last_error(), "hook refused");
  // The hook would still refuse to start, yet the parse error is what gets reported: the text is
  // checked first.
  EXPECT_FALSE(m->start_listener("<alt>"));
  EXPECT_EQ(m->last_error(), "hotkey has no key: <alt>");
}

TEST_F(HotkeyManagerTest, StartWhileLiveChangesNothingAndStopAllowsARestart) {
  auto m = manager();
  m->stop();  // nothing live: nothing happens
  EXPECT_EQ(m->backend(), std::nullopt);
  ASSERT_TRUE(m->start());
  ASSERT_TRUE(m->start());
  // The second start() returned true without asking the service again.
  EXPECT_EQ(desk->register_calls(), 1);
  m->stop();
  m->stop();
  EXPECT_TRUE(desk->registrations().empty());
  ASSERT_TRUE(m->start());
  EXPECT_EQ(desk->register_calls(), 2);
  EXPECT_EQ(desk->registrations().size(), 1u);
  // Polled because a registered chord does not prove that the thread has entered its message loop
  // yet.
  EXPECT_TRUE(eventually([&] { return desk->running_loops() == 1; }));
}

TEST_F(HotkeyManagerTest, SilentRegistrationCountsAsFailedAndCleansUpWhenItAnswersLate) {
  hook->set_available(false);
  desk->stall_registrations();
  auto m = manager();
  EXPECT_FALSE(m->start());
  // No answer came, so there is no system code; the text says "timeout" where the number would be.
  EXPECT_EQ(m->last_error_code(), std::nullopt);
  EXPECT_EQ(m->last_error(),
            "<alt>+<space>: RegisterHotKey failed (error timeout); <ctrl>+<alt>+<space>: RegisterHotKey failed "
            "(error timeout); <ctrl>+<shift>+<space>: RegisterHotKey failed (error timeout)");
  ASSERT_TRUE(eventually([&] { return desk->stalled_calls() == 3; }));  // all three are waiting
  desk->resume_registrations();
  // Each late thread registers, finds it came too late, unregisters and ends
  // (none may still be on its way to registering when the next start begins).
  EXPECT_TRUE(eventually(
      [&] { return desk->stalled_calls() == 0 && desk->registrations().empty() && desk->running_loops() == 0; }));
  EXPECT_TRUE(desk->registrations().empty());
  EXPECT_EQ(desk->running_loops(), 0);
  // Needs the wait above: a late thread still holding Alt+Space could make this start fall back to
  // another chord.
  ASSERT_TRUE(m->start());
  EXPECT_EQ(m->active_hotkey(), "<alt>+<space>");
}

TEST_F(HotkeyManagerTest, FailingCallbackEndsTheLoopAndUnregisters) {
  // The callback throws on the manager's thread. An exception that left a std::thread function
  // would end the whole process, so it has to be caught there and logged.
  HotkeyManager m(
      HotkeyManager::Callback([](nalfor::hotkey::HotkeyEvent) { throw std::runtime_error("handler broke"); }),
      std::nullopt, seams());
  ASSERT_TRUE(m.start());
  testing::internal::CaptureStderr();
  ASSERT_TRUE(desk->press(kAltSpace));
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
  desk->fail_loops();
  // The registration goes away without a stop(), because the thread gives it back when its loop
  // fails.
  EXPECT_TRUE(eventually([&] { return desk->registrations().empty() && desk->running_loops() == 0; }));
  m->stop();
}

TEST_F(HotkeyManagerTest, CallbackWithoutParametersAndNoCallback) {
  // Atomic because the test reads it while the manager's thread may be adding to it.
  std::atomic<int> calls{0};
  HotkeyManager plain(HotkeyManager::PlainCallback([&] { ++calls; }), "<shift>+<f2>", seams());
  ASSERT_TRUE(plain.start());
  plain.emit(nalfor::hotkey::HotkeyEvent::press);
  ASSERT_TRUE(desk->tap({kShift, 113}));  // the release is not a press
  ASSERT_TRUE(desk->tap({kShift, 113}));
  // One call from emit() and one for each of the two taps. If releases counted as well, it would
  // be five.
  EXPECT_TRUE(eventually([&] { return calls == 3; }));
  plain.stop();
  EXPECT_EQ(calls, 3);

  HotkeyManager silent(HotkeyManager::Callback(), "<shift>+<f3>", seams());
  // With an empty callback an event is simply dropped, here even before start().
  silent.emit(nalfor::hotkey::HotkeyEvent::press);
  ASSERT_TRUE(silent.start());
  ASSERT_TRUE(desk->tap({kShift, 114}));
  silent.stop();
}

TEST_F(HotkeyManagerTest, ChangingTheHotkeyKeepsTheOldOneUntilTheNewOneIsLive) {
  const Chord ctrl_shift_k{kCtrl | kShift, 0x4B}, ctrl_alt_k{kCtrl | kAlt, 0x4B};
  auto m = manager();
  ASSERT_TRUE(m->start());
  desk->take(ctrl_shift_k);
  // A failed change returns a text for the user and leaves the old hotkey registered. The three
  // calls here cover a taken chord, a text that can't be parsed and another system error.
  EXPECT_EQ(m->change_hotkey("<ctrl>+<shift>+k"), "Ctrl + Shift + K is taken by another app. Choose another shortcut.");
  EXPECT_EQ(m->change_hotkey("<ctrl>+<bogus>"), "This shortcut can't be used (unknown hotkey token 'bogus').");
  desk->take(ctrl_shift_k, RefusalReason::other, 5);
  EXPECT_EQ(m->change_hotkey("<ctrl>+<shift>+k"), "Ctrl + Shift + K can't be used (RegisterHotKey failed (error 5)).");
  EXPECT_EQ(m->active_hotkey(), "<alt>+<space>");
  EXPECT_EQ(desk->registrations(), std::vector<Chord>{kAltSpace});
  ASSERT_TRUE(desk->tap(kAltSpace));

  EXPECT_EQ(m->change_hotkey("<ctrl>+<alt>+k"), std::nullopt);
  EXPECT_EQ(m->active_hotkey(), "<ctrl>+<alt>+k");
  EXPECT_EQ(m->backend(), "win32");
  EXPECT_EQ(desk->registrations(), std::vector<Chord>{ctrl_alt_k});
  EXPECT_FALSE(desk->tap(kAltSpace));
  ASSERT_TRUE(desk->tap(ctrl_alt_k));
  // The same keys spelt otherwise: nothing is registered anew.
  const int calls = desk->register_calls();
  // The parsed chords are compared, not the texts, so the registration stays and only the stored
  // spelling changes.
  EXPECT_EQ(m->change_hotkey("<Ctrl>+<Alt>+K"), std::nullopt);
  EXPECT_EQ(desk->register_calls(), calls);
  EXPECT_EQ(m->active_hotkey(), "<Ctrl>+<Alt>+K");
  // Two successful taps, one on the old chord and one on the new, each gave a press and a release.
  ASSERT_TRUE(eventually([&] { return event_count() == 4; }));

  // It is the configured combination from now on.
  m->stop();
  ASSERT_TRUE(m->start());
  EXPECT_EQ(m->active_hotkey(), "<Ctrl>+<Alt>+K");
}

TEST_F(HotkeyManagerTest, ChangingTheHotkeyReplacesTheListenerAndWorksWhenStopped) {
  take_all_defaults();
  auto m = manager();
  ASSERT_TRUE(m->start());
  ASSERT_EQ(m->backend(), "keyhook");
  // This chord is free, so it can be registered, and the listener that stood in for the refused
  // default is stopped.
  EXPECT_EQ(m->change_hotkey("<alt>+<f9>"), std::nullopt);
  EXPECT_EQ(m->backend(), "win32");
  EXPECT_EQ(hook->running(), 0);
  m->stop();
  // On a stopped manager a change also starts it. Key code 121 below is F10, 111 + 10.
  EXPECT_EQ(m->change_hotkey("<alt>+<f10>"), std::nullopt);
  EXPECT_EQ(m->backend(), "win32");
  EXPECT_EQ(desk->registrations(), (std::vector<Chord>{Chord{kAlt, 121}}));
}

}  // namespace
