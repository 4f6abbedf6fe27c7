/*
 * Runs callbacks from a queue ordered by due time, on whichever thread calls run, run_due or
 * advance. timers_ holds the callbacks and due_of_ finds a timer's key from its id, so the two
 * must change together under mutex_. Callbacks run with the mutex released and can therefore set
 * or cancel timers. With real time, run sleeps on wake_ until something is due; with manual time
 * it moves the clock instead.
 */
#include "platform/standin/event_loop_standin.h"

#include <algorithm>

namespace nalfor::platform {

using std::chrono::nanoseconds;

EventLoopStandin::EventLoopStandin(std::string title, Time time) : title_(std::move(title)), time_(time) {}

nanoseconds EventLoopStandin::now_locked() const {
  if (time_ == Time::manual) return manual_now_;
  return std::chrono::steady_clock::now() - start_;
}

nanoseconds EventLoopStandin::now() const {
  std::lock_guard lock(mutex_);
  return now_locked();
}

std::size_t EventLoopStandin::pending() const {
  std::lock_guard lock(mutex_);
  return timers_.size();
}

std::chrono::nanoseconds EventLoopStandin::next_delay() const {
  std::lock_guard lock(mutex_);
  if (timers_.empty()) return std::chrono::nanoseconds(0);
  return std::max(std::chrono::nanoseconds(0), timers_.begin()->first.first - now_locked());
}

EventLoop::TimerId EventLoopStandin::after(std::chrono::milliseconds delay, std::function<void()> fn) {
  std::lock_guard lock(mutex_);
  TimerId id = next_id_++;
  // After destroy the caller still gets a fresh id, but nothing is queued under it.
  if (destroyed_) return id;
  nanoseconds due = now_locked() + std::max(delay, std::chrono::milliseconds(0));
  // The id breaks ties: timers 1 and 2, both due at 5 ms, run in that order.
  timers_.emplace(Key{due, id}, std::move(fn));
  due_of_.emplace(id, due);
  // The new timer may be due before the one run is sleeping for, so run has to look again.
  wake_.notify_all();
  return id;
}

void EventLoopStandin::cancel(TimerId id) {
  std::lock_guard lock(mutex_);
  auto it = due_of_.find(id);
  // Unknown ids and timers already taken from the queue are ignored; a callback that has been
  // taken still runs.
  if (it == due_of_.end()) return;
  timers_.erase(Key{it->second, id});
  due_of_.erase(it);
}

std::function<void()> EventLoopStandin::take_due_locked(nanoseconds until) {
  if (destroyed_ || timers_.empty()) return {};
  auto first = timers_.begin();
  if (first->first.first > until) return {};
  std::function<void()> fn = std::move(first->second);
  due_of_.erase(first->first.second);
  timers_.erase(first);
  return fn;
}

void EventLoopStandin::run() {
  for (;;) {
    std::function<void()> fn;
    {
      std::unique_lock lock(mutex_);
      // Nothing resets either flag, so a later run returns at once too.
      if (destroyed_ || interrupted_) return;
      if (timers_.empty()) {
        if (time_ == Time::manual) return;
        wake_.wait(lock);
        continue;
      }
      nanoseconds due = timers_.begin()->first.first;
      nanoseconds now = now_locked();
      if (due > now) {
        if (time_ == Time::manual) {
          manual_now_ = due;
        } else {
          // The wait can end early, through a new timer, destroy, interrupt or a spurious wake-up,
          // so the loop starts over instead of assuming the timer is due.
          wake_.wait_for(lock, due - now);
          continue;
        }
      }
      fn = take_due_locked(now_locked());
    }
    if (fn) fn();  // a failure leaves the loop and reaches the caller
  }
}

// The clock is read afresh each round, so a chain of callbacks that keep setting 0 ms timers keeps
// this from returning.
void EventLoopStandin::run_due() {
  for (;;) {
    std::function<void()> fn;
    {
      std::lock_guard lock(mutex_);
      fn = take_due_locked(now_locked());
    }
    if (!fn) return;
    fn();
  }
}

// With the manual clock at 0 and timers at 10 and 30, advancing by 20 runs the first at 10 and
// leaves the clock at 20 with the second waiting. If the first sets a timer for 5 later, that one
// runs too, at 15. An overdue timer doesn't turn the clock back.
void EventLoopStandin::advance(nanoseconds by) {
  nanoseconds target;
  {
    std::lock_guard lock(mutex_);
    target = now_locked() + by;
  }
  for (;;) {
    std::function<void()> fn;
    {
      std::lock_guard lock(mutex_);
      // Each timer runs with the clock at its own due time.
      if (time_ == Time::manual && !destroyed_ && !timers_.empty()) {
        nanoseconds due = timers_.begin()->first.first;
        if (due <= target) manual_now_ = std::max(manual_now_, due);
      }
      fn = take_due_locked(target);
      if (!fn) {
        if (time_ == Time::manual) manual_now_ = std::max(manual_now_, target);
        return;
      }
    }
    fn();
  }
}

void EventLoopStandin::wake() {
  std::lock_guard lock(mutex_);
  // Wakes asked for before the queued one has run merge into it and give a single handler call.
  if (destroyed_ || wake_pending_) return;
  wake_pending_ = true;
  const TimerId id = next_id_++;
  const nanoseconds due = now_locked();
  timers_.emplace(Key{due, id}, [this] {
    std::function<void()> handler;
    {
      std::lock_guard inner(mutex_);
      wake_pending_ = false;  // a wake asked for by the handler gets its own turn
      handler = wake_handler_;
    }
    if (handler) handler();
  });
  due_of_.emplace(id, due);
  wake_.notify_all();
}

void EventLoopStandin::on_wake(std::function<void()> handler) {
  std::lock_guard lock(mutex_);
  wake_handler_ = std::move(handler);
}

void EventLoopStandin::destroy() {
  std::lock_guard lock(mutex_);
  destroyed_ = true;
  timers_.clear();
  due_of_.clear();
  wake_.notify_all();
}

bool EventLoopStandin::destroyed() const {
  std::lock_guard lock(mutex_);
  return destroyed_;
}

void EventLoopStandin::interrupt() {
  std::lock_guard lock(mutex_);
  interrupted_ = true;
  wake_.notify_all();
}

}  // namespace nalfor::platform
