#pragma once
// The UI queue: a first-in-first-out queue of calls that any thread may fill and
// the GUI thread empties. No size limit; push never waits for the consumer.
#include <deque>
#include <functional>
#include <mutex>
#include <optional>

namespace nalfor::core {

class UiQueue {
 public:
  using Call = std::function<void()>;

  void push(Call call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }

  // The oldest call, or nothing when the queue is empty; never waits.
  std::optional<Call> try_pop() {
    std::lock_guard lock(mutex_);
    if (calls_.empty()) return std::nullopt;
    Call call = std::move(calls_.front());
    calls_.pop_front();
    return call;
  }

  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return calls_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::deque<Call> calls_;
};

}  // namespace nalfor::core
