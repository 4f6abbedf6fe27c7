// Ctrl+C and Ctrl+Break: Windows already calls console control handlers on a
// thread of their own.
#include <windows.h>

#include <mutex>

#include "platform/console_interrupt.h"

namespace nalfor::platform {
namespace {

std::mutex g_mutex;
std::function<void()>* g_handler = nullptr;

BOOL WINAPI on_control(DWORD type) {
  if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT) return FALSE;
  std::lock_guard lock(g_mutex);
  if (g_handler == nullptr) return FALSE;
  (*g_handler)();
  return TRUE;
}

class Win32ConsoleInterrupt final : public ConsoleInterrupt {
 public:
  explicit Win32ConsoleInterrupt(std::function<void()> on_interrupt) : on_interrupt_(std::move(on_interrupt)) {
    {
      std::lock_guard lock(g_mutex);
      g_handler = &on_interrupt_;
    }
    SetConsoleCtrlHandler(&on_control, TRUE);
  }
  ~Win32ConsoleInterrupt() override {
    SetConsoleCtrlHandler(&on_control, FALSE);
    std::lock_guard lock(g_mutex);  // waits for a call under way
    g_handler = nullptr;
  }

 private:
  std::function<void()> on_interrupt_;
};

}  // namespace

std::unique_ptr<ConsoleInterrupt> make_system_console_interrupt(std::function<void()> on_interrupt) {
  return std::make_unique<Win32ConsoleInterrupt>(std::move(on_interrupt));
}

}  // namespace nalfor::platform
