// The GUI thread's loop on Windows: a hidden top-level window (the owner of the
// overlay later), the thread's message loop, and one-shot timers on SetTimer.
#include <windows.h>

#include <atomic>
#include <exception>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>

#include "platform/event_loop.h"
#include "platform/win32/utf.h"

namespace nalfor::platform {
namespace {

constexpr wchar_t kClassName[] = L"NalforRootWindow";
constexpr UINT kRunPosted = WM_APP + 1;  // wParam: timer id of a 0 ms timer
constexpr UINT kInterrupt = WM_APP + 2;  // interrupt() wakes GetMessageW with it
constexpr UINT kWake = WM_APP + 3;       // wake(): call the wake handler

class Win32EventLoop final : public EventLoop {
 public:
  explicit Win32EventLoop(std::string_view title) {
    HINSTANCE instance = GetModuleHandleW(nullptr);
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof(wc);
    wc.lpfnWndProc = &Win32EventLoop::window_proc;
    wc.hInstance = instance;
    wc.lpszClassName = kClassName;
    RegisterClassExW(&wc);  // fails harmlessly when already registered
    std::wstring wtitle = win32::widen(title);
    hwnd_ = CreateWindowExW(0, kClassName, wtitle.c_str(), WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, CW_USEDEFAULT,
                            CW_USEDEFAULT, CW_USEDEFAULT, nullptr, nullptr, instance, this);
    if (hwnd_ == nullptr) {
      throw std::runtime_error("cannot create the root window (error " + std::to_string(GetLastError()) + ")");
    }
    wake_target_.store(hwnd_);
  }

  ~Win32EventLoop() override {
    if (hwnd_ != nullptr) DestroyWindow(hwnd_);
  }

  TimerId after(std::chrono::milliseconds delay, std::function<void()> fn) override {
    TimerId id = next_id_++;
    if (destroyed_) return id;
    timers_.emplace(id, std::move(fn));
    if (delay.count() <= 0) {
      PostMessageW(hwnd_, kRunPosted, static_cast<WPARAM>(id), 0);
    } else {
      SetTimer(hwnd_, static_cast<UINT_PTR>(id), static_cast<UINT>(delay.count()), nullptr);
    }
    return id;
  }

  void cancel(TimerId id) override {
    if (timers_.erase(id) > 0 && hwnd_ != nullptr) KillTimer(hwnd_, static_cast<UINT_PTR>(id));
  }

  void run() override {
    MSG msg;
    while (!destroyed_ && !interrupted_.load()) {
      BOOL got = GetMessageW(&msg, nullptr, 0, 0);
      if (got <= 0) break;  // WM_QUIT or an error
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
      if (failure_) {
        std::exception_ptr failure = std::exchange(failure_, nullptr);
        std::rethrow_exception(failure);
      }
    }
  }

  void destroy() override {
    destroyed_ = true;
    for (const auto& entry : timers_) KillTimer(hwnd_, static_cast<UINT_PTR>(entry.first));
    timers_.clear();
    wake_target_.store(nullptr);
    if (hwnd_ != nullptr) {
      HWND hwnd = std::exchange(hwnd_, nullptr);
      DestroyWindow(hwnd);
    }
  }

  bool destroyed() const override { return destroyed_; }

  void interrupt() override {
    interrupted_.store(true);
    HWND hwnd = wake_target_.load();
    if (hwnd != nullptr) PostMessageW(hwnd, kInterrupt, 0, 0);
  }

  void wake() override {
    if (wake_pending_.exchange(true)) return;  // one message stands for every wake before it
    HWND hwnd = wake_target_.load();
    if (hwnd == nullptr || !PostMessageW(hwnd, kWake, 0, 0)) wake_pending_.store(false);
  }

  void on_wake(std::function<void()> handler) override { wake_handler_ = std::move(handler); }

  void* native_root() const override { return hwnd_; }

 private:
  static LRESULT CALLBACK window_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_NCCREATE) {
      auto* create = reinterpret_cast<CREATESTRUCTW*>(lparam);
      SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    }
    auto* self = reinterpret_cast<Win32EventLoop*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (self != nullptr) {
      switch (message) {
        case WM_TIMER:
          KillTimer(hwnd, wparam);  // one-shot
          self->fire(static_cast<TimerId>(wparam));
          return 0;
        case kRunPosted:
          self->fire(static_cast<TimerId>(wparam));
          return 0;
        case kInterrupt:
          return 0;
        case kWake:
          // Cleared first, so that a wake asked for by the handler gets its own turn.
          self->wake_pending_.store(false);
          if (self->wake_handler_) self->guarded(self->wake_handler_);
          return 0;
        case WM_CLOSE:
          return 0;  // only destroy() ends the root window
        case WM_NCDESTROY:
          SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
          break;
        default:
          break;
      }
    }
    return DefWindowProcW(hwnd, message, wparam, lparam);
  }

  // Failures must not unwind through the system's dispatch code: they are kept
  // and thrown again from run().
  void fire(TimerId id) {
    auto it = timers_.find(id);
    if (it == timers_.end()) return;
    std::function<void()> fn = std::move(it->second);
    timers_.erase(it);
    guarded(fn);
  }

  void guarded(const std::function<void()>& fn) {
    try {
      fn();
    } catch (...) {
      if (!failure_) failure_ = std::current_exception();
    }
  }

  HWND hwnd_ = nullptr;
  std::atomic<HWND> wake_target_{nullptr};  // hwnd_ as other threads may see it
  std::map<TimerId, std::function<void()>> timers_;
  TimerId next_id_ = 1;
  bool destroyed_ = false;
  std::atomic<bool> interrupted_{false};
  std::atomic<bool> wake_pending_{false};
  std::function<void()> wake_handler_;
  std::exception_ptr failure_;
};

}  // namespace

std::unique_ptr<EventLoop> make_system_event_loop(std::string_view title) {
  return std::make_unique<Win32EventLoop>(title);
}

}  // namespace nalfor::platform
