#pragma once
// The GUI thread's toolkit: a hidden root window with its event loop and
// one-shot timers. Windows: a hidden window, a message loop and SetTimer.
// Elsewhere: a loop of our own with a timer queue (standin/event_loop_standin.h).
// Every member is called on the GUI thread only, except interrupt().
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

namespace nalfor::platform {

class EventLoop {
 public:
  using TimerId = std::uint64_t;
  virtual ~EventLoop() = default;

  // Runs fn once, on the GUI thread, after delay (0: on the next turn). Returns an
  // id that cancel() takes; ids are never reused. After destroy() nothing fires.
  virtual TimerId after(std::chrono::milliseconds delay, std::function<void()> fn) = 0;
  // Forgets a pending timer; unknown or already fired ids are ignored.
  virtual void cancel(TimerId id) = 0;

  // Runs the loop until destroy() has been called or interrupt() has been asked.
  // A failure escaping a timer's function leaves the loop and reaches the caller.
  virtual void run() = 0;
  // Destroys the root window, which ends run(); pending timers never fire.
  virtual void destroy() = 0;
  virtual bool destroyed() const = 0;

  // From any thread (not from a signal handler), never waits: has the wake
  // handler called on the GUI thread at the loop's next turn. Wakes asked for
  // before that turn make one call. This is how other threads hand work to the
  // GUI thread without it polling.
  virtual void wake() = 0;
  // GUI thread: what wake() calls (one handler; a new one replaces the old).
  virtual void on_wake(std::function<void()> handler) = 0;

  // From any thread (not from a signal handler): makes run() return at its next
  // turn, or at once when it is next called. The root window stays.
  virtual void interrupt() = 0;

  // The native handle of the hidden root window (HWND on Windows), or nullptr.
  virtual void* native_root() const = 0;
};

// The real one for this build; the root window gets the given title. Throws
// std::runtime_error when the window can't be made.
std::unique_ptr<EventLoop> make_system_event_loop(std::string_view title);

}  // namespace nalfor::platform
