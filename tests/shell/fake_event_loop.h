#pragma once
// A deterministic GUI loop for tests: timers fire only when the test advances
// its clock.
#include <chrono>
#include <functional>
#include <map>
#include <utility>

#include "platform/event_loop.h"

namespace nalfor::testing {

class FakeEventLoop : public platform::EventLoop {
 public:
  TimerId after(std::chrono::milliseconds delay, std::function<void()> fn) override {
    const TimerId id = ++last_id_;
    timers_.emplace(id, Timer{now_ + delay, std::move(fn)});
    return id;
  }
  void cancel(TimerId id) override { timers_.erase(id); }
  void run() override {}
  void destroy() override { destroyed_ = true; }
  bool destroyed() const override { return destroyed_; }
  void interrupt() override {}
  void wake() override {
    if (wake_pending_) return;
    wake_pending_ = true;
    after(std::chrono::milliseconds(0), [this] {
      wake_pending_ = false;
      if (wake_handler_) wake_handler_();
    });
  }
  void on_wake(std::function<void()> handler) override { wake_handler_ = std::move(handler); }
  void* native_root() const override { return nullptr; }

  // Moves the clock forward, firing every timer that falls due, earliest first.
  void advance(std::chrono::milliseconds step) {
    const auto end = now_ + step;
    for (;;) {
      auto next = timers_.end();
      for (auto it = timers_.begin(); it != timers_.end(); ++it) {
        if (it->second.due <= end && (next == timers_.end() || it->second.due < next->second.due)) next = it;
      }
      if (next == timers_.end()) break;
      now_ = next->second.due;
      auto fn = std::move(next->second.fn);
      timers_.erase(next);
      fn();
    }
    now_ = end;
  }
  std::size_t pending() const { return timers_.size(); }
  std::chrono::milliseconds now() const { return now_; }
  // Delay of the single pending timer from now (tests of the tick period).
  std::chrono::milliseconds next_delay() const {
    auto due = timers_.begin()->second.due;
    for (const auto& [id, t] : timers_) due = std::min(due, t.due);
    return due - now_;
  }

 private:
  struct Timer {
    std::chrono::milliseconds due;
    std::function<void()> fn;
  };
  std::map<TimerId, Timer> timers_;
  std::chrono::milliseconds now_{0};
  TimerId last_id_ = 0;
  bool destroyed_ = false;
  bool wake_pending_ = false;
  std::function<void()> wake_handler_;
};

}  // namespace nalfor::testing
