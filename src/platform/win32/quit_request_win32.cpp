// The quit request on Windows: an auto-reset named event. A setter creates it
// (or opens it) and sets it; it stays set until this watch takes it.
#include <windows.h>

#include <memory>
#include <thread>
#include <type_traits>

#include "platform/quit_request.h"
#include "platform/win32/utf.h"

namespace nalfor::platform {
namespace {

struct HandleCloser {
  void operator()(HANDLE handle) const {
    if (handle != nullptr) CloseHandle(handle);
  }
};
using UniqueHandle = std::unique_ptr<std::remove_pointer_t<HANDLE>, HandleCloser>;

class Win32QuitRequestWatch final : public QuitRequestWatch {
 public:
  Win32QuitRequestWatch(std::string_view name, std::function<void()> on_request) {
    std::wstring wname = win32::widen(name);
    request_.reset(CreateEventW(nullptr, FALSE, FALSE, wname.c_str()));
    stop_.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!request_ || !stop_) return;
    thread_ = std::thread([request = request_.get(), stop = stop_.get(), on_request = std::move(on_request)] {
      HANDLE handles[] = {stop, request};
      if (WaitForMultipleObjects(2, handles, FALSE, INFINITE) == WAIT_OBJECT_0 + 1) on_request();
    });
  }

  ~Win32QuitRequestWatch() override {
    if (thread_.joinable()) {
      SetEvent(stop_.get());
      thread_.join();
    }
  }

 private:
  UniqueHandle request_;
  UniqueHandle stop_;
  std::thread thread_;
};

}  // namespace

std::unique_ptr<QuitRequestWatch> watch_quit_request(std::string_view name, std::function<void()> on_request) {
  return std::make_unique<Win32QuitRequestWatch>(name, std::move(on_request));
}

}  // namespace nalfor::platform
