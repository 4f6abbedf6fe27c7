#pragma once
// The GUI thread's side of the UI queue. All window work and all application
// state belong to the GUI thread (the process's first), which runs the root
// window's event loop; other threads hand it calls here (ui_call). A call wakes the
// thread, and each turn runs up to DRAIN_MAX_CALLS of them in order.
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "core/ui_queue.h"
#include "platform/event_loop.h"

namespace nalfor::core {

class GuiThread {
 public:
  static constexpr int DRAIN_MAX_CALLS = 100;

  explicit GuiThread(platform::EventLoop& root);
  GuiThread(const GuiThread&) = delete;
  GuiThread& operator=(const GuiThread&) = delete;

  // Any thread: queues fn(args...) for the GUI thread, wakes it and returns at once.
  template <class Fn, class... Args>
  void ui_call(Fn&& fn, Args&&... args) {
    queue_.push([fn = std::forward<Fn>(fn), arguments = std::make_tuple(std::forward<Args>(args)...)]() mutable {
      std::apply(fn, arguments);
    });
    root_.wake();
  }

  // GUI thread: after this, queued calls no longer run (the program is quitting).
  void stop() { stopped_ = true; }

  platform::EventLoop& root() const { return root_; }

 private:
  // Runs up to DRAIN_MAX_CALLS queued calls in order; what is left waits for
  // the next turn, so that the loop's own messages are served in between.
  void drain_ui_queue();

  platform::EventLoop& root_;
  UiQueue queue_;
  bool stopped_ = false;  // GUI thread only
};

// "Nalfor debug: {message}" lines, written when NALFOR_DEBUG was "1" at construction.
class DebugLog {
 public:
  DebugLog();
  explicit DebugLog(bool enabled) : enabled_(enabled) {}
  // Any thread.
  void operator()(std::string_view message) const;
  bool enabled() const { return enabled_; }

 private:
  bool enabled_;
};

}  // namespace nalfor::core
