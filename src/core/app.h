#pragma once
// NalforApp, the application controller. All of its state and all window work
// belong to one thread, the GUI thread (the process's first), which runs the
// root window's event loop. Other threads reach it only through the UI queue
// (_ui_call), and the few members marked "any thread".
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>

#include "core/monotonic.h"
#include "core/ui_queue.h"
#include "platform/event_loop.h"

namespace nalfor {

class NalforApp {
 public:
  static constexpr std::chrono::milliseconds DRAIN_INTERVAL{30};
  static constexpr int DRAIN_MAX_CALLS = 100;

  // What the application is assembled from; an empty member means the real one.
  // Tests hand in a stand-in loop with manual time and a clock of their own.
  struct Wiring {
    std::unique_ptr<platform::EventLoop> root;
    MonotonicClock monotonic;
  };

  NalforApp();
  explicit NalforApp(Wiring wiring);
  ~NalforApp();
  NalforApp(const NalforApp&) = delete;
  NalforApp& operator=(const NalforApp&) = delete;

  // GUI thread: the start steps, the started line, then the event loop until the
  // root window is destroyed.
  void run();
  // GUI thread: stops the components and destroys the root window on the next turn.
  void quit();

  // Any thread: queues fn(args...) for the GUI thread and returns at once.
  template <class Fn, class... Args>
  void _ui_call(Fn&& fn, Args&&... args) {
    _ui_queue.push([fn = std::forward<Fn>(fn), arguments = std::make_tuple(std::forward<Args>(args)...)]() mutable {
      std::apply(fn, arguments);
    });
  }
  // GUI thread (its timer): runs up to DRAIN_MAX_CALLS queued calls, then re-arms.
  void _drain_ui_queue();

  // Any thread: "Nalfor debug: {message}" when NALFOR_DEBUG was "1" at construction.
  void _debug(std::string_view message) const;

  // GUI thread: a notification, unless the same key was notified less than
  // cooldown_s ago. The key is dedupe_key, or title|message|urgency without one.
  void _toast(std::string_view title, std::string_view message, std::string_view urgency = "normal",
              std::optional<std::string_view> dedupe_key = std::nullopt, double cooldown_s = 2.0);

  // Any thread: queues _set_menu_status(label).
  void _update_tray_status(std::string label);
  // GUI thread: applies a status label to the tray's tooltip and menu.
  void _set_menu_status(const std::string& label);
  // Any thread: the status line as last applied.
  std::string tray_status_label() const;
  // GUI thread: asks the tray icon to rebuild its menu; failures are ignored.
  void _refresh_tray_menu();

  platform::EventLoop& root() const { return *root_; }
  bool debug_enabled() const { return _debug_enabled; }

 private:
  void _arm_drain();
  // Runs one step of quit, logging nothing and letting nothing escape.
  static void _ignoring_failure(const std::function<void()>& step);

  // The hidden root window, title "Nalfor", never shown.
  std::unique_ptr<platform::EventLoop> root_;
  UiQueue _ui_queue;
  MonotonicClock _monotonic;
  bool _debug_enabled = false;
  std::unordered_map<std::string, double> _toast_last_sent;  // GUI thread only
  mutable std::mutex _tray_status_mutex;                     // the tray's thread reads the label
  std::string _tray_status_label = "Nalfor - Starting...";
};

namespace app {
// Builds and runs the application; returns when it has quit (or after quit on
// a console interrupt).
void main();
}  // namespace app

}  // namespace nalfor
