#pragma once
// The GUI thread's toolkit: a hidden root window with its event loop and
// one-shot timers. Windows: a hidden window, a message loop and SetTimer.
// Elsewhere: a loop of our own with a timer queue (standin/event_loop_standin.h).
// Every member except post_quit-free queries is called on the GUI thread only.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace nalfor::platform {

class EventLoop {
 public:
  using TimerId = std::uint64_t;
  virtual ~EventLoop() = default;

  // Runs fn once, on the GUI thread, after delay (0: on the next turn). Returns an
  // id that cancel() takes; ids are never reused.
  virtual TimerId after(std::chrono::milliseconds delay, std::function<void()> fn) = 0;
  virtual void cancel(TimerId id) = 0;

  // Runs the loop until destroy() has been called.
  virtual void run() = 0;
  // Destroys the root window, which ends run(); pending timers never fire.
  virtual void destroy() = 0;
  virtual bool destroyed() const = 0;

  // The native handle of the hidden root window (HWND on Windows), or nullptr.
  virtual void* native_root() const = 0;
};

// The real one for this build.
std::unique_ptr<EventLoop> make_system_event_loop();

}  // namespace nalfor::platform
