#pragma once
// The event loop of our own: a timer queue served by run(). The Linux build's
// GUI thread uses it with real time; tests drive it with manual time, where the
// clock only moves when advance() or run() moves it, so nothing ever sleeps.
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include "platform/event_loop.h"

namespace nalfor::platform {

class EventLoopStandin final : public EventLoop {
 public:
  enum class Time { real, manual };

  explicit EventLoopStandin(std::string title = "Nalfor", Time time = Time::real);

  TimerId after(std::chrono::milliseconds delay, std::function<void()> fn) override;
  void cancel(TimerId id) override;
  // With manual time, run() jumps the clock to each next timer, and also returns
  // when no timer is left (nothing could ever happen again).
  void run() override;
  void destroy() override;
  bool destroyed() const override;
  void interrupt() override;
  // A wake is a 0 ms timer: run(), run_due() and advance() all serve it.
  void wake() override;
  void on_wake(std::function<void()> handler) override;
  void* native_root() const override { return nullptr; }

  // What tests look at.
  const std::string& title() const { return title_; }
  bool visible() const { return false; }        // the root window is never shown
  std::chrono::nanoseconds now() const;         // time since construction
  std::size_t pending() const;                  // timers waiting to fire
  std::chrono::nanoseconds next_delay() const;  // until the earliest timer; 0 when none

  // Deterministic driving. run_due() runs every timer that is due now, including
  // 0 ms timers that those set; advance() moves the manual clock forward and runs
  // each timer at its own due time, in order of due time, then of setting.
  void run_due();
  void advance(std::chrono::nanoseconds by);

 private:
  using Key = std::pair<std::chrono::nanoseconds, TimerId>;  // due time, then order of setting

  std::chrono::nanoseconds now_locked() const;
  // Takes the earliest timer due at or before `until`; empty function when none.
  std::function<void()> take_due_locked(std::chrono::nanoseconds until);

  const std::string title_;
  const Time time_;
  const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::map<Key, std::function<void()>> timers_;
  std::unordered_map<TimerId, std::chrono::nanoseconds> due_of_;
  std::chrono::nanoseconds manual_now_{0};
  TimerId next_id_ = 1;
  bool destroyed_ = false;
  bool interrupted_ = false;
  bool wake_pending_ = false;
  std::function<void()> wake_handler_;
};

}  // namespace nalfor::platform
