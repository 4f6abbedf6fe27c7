#pragma once
// Ctrl+C in the process's console. While the returned object lives, an interrupt
// calls the handler on a thread of its own (never in a signal handler) instead
// of ending the process; destroying it restores the default and waits for a
// handler call under way.
#include <functional>
#include <memory>

namespace nalfor::platform {

class ConsoleInterrupt {
 public:
  virtual ~ConsoleInterrupt() = default;
};

std::unique_ptr<ConsoleInterrupt> make_system_console_interrupt(std::function<void()> on_interrupt);

}  // namespace nalfor::platform
