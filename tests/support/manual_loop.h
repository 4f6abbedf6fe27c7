#pragma once
// The event-loop stand-in on manual time, driven by the test: its clock moves
// only when the test moves it, so nothing ever sleeps and every timer fires
// at a known moment.
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "platform/standin/event_loop_standin.h"

namespace nalfor::test_support {

class ManualLoop {
 public:
  // One turn of the loop: every call queued for it and every timer due by then served.
  static constexpr std::chrono::milliseconds TURN{30};

  // A loop of its own.
  explicit ManualLoop(std::string title = "test");
  // Drives a loop made elsewhere (an application's root loop); it must be on manual time.
  explicit ManualLoop(platform::EventLoopStandin& loop);
  ManualLoop(const ManualLoop&) = delete;
  ManualLoop& operator=(const ManualLoop&) = delete;

  platform::EventLoopStandin& loop() const { return *loop_; }
  operator platform::EventLoopStandin&() const { return *loop_; }

  // Moves manual time on by `by` in one step, firing each timer at its own due time.
  void advance(std::chrono::nanoseconds by) { loop_->advance(by); }
  void turn() { loop_->advance(TURN); }
  // Moves manual time on by the span, a turn at a time.
  void pass(std::chrono::milliseconds span);
  // Turns the loop until done() holds, at most `limit` of real time: other
  // threads (workers, the hotkey thread) move in real time meanwhile.
  bool pump_until(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(20));

  // What tests look at on the loop itself.
  std::size_t pending() const { return loop_->pending(); }
  std::chrono::nanoseconds now() const { return loop_->now(); }
  std::chrono::nanoseconds next_delay() const { return loop_->next_delay(); }

 private:
  std::unique_ptr<platform::EventLoopStandin> own_;
  platform::EventLoopStandin* loop_;
};

}  // namespace nalfor::test_support
