// SIGINT through a self-pipe: the signal handler only writes one byte, and a
// watcher thread calls the handler.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <thread>

#include "platform/console_interrupt.h"

namespace nalfor::platform {
namespace {

// Write end of the pipe, or -1 while no object wants signals. It is global because a signal
// handler gets no context pointer.
std::atomic<int> g_write_fd{-1};

// Runs in signal context, where only async-signal-safe calls such as write() are allowed. errno is
// put back because the interrupted code may be about to read it.
extern "C" void on_sigint(int) {
  int saved = errno;
  int fd = g_write_fd.load();
  if (fd >= 0) {
    char byte = 'i';
    [[maybe_unused]] ssize_t n = ::write(fd, &byte, 1);
  }
  errno = saved;
}

class PosixConsoleInterrupt final : public ConsoleInterrupt {
 public:
  explicit PosixConsoleInterrupt(std::function<void()> on_interrupt) : on_interrupt_(std::move(on_interrupt)) {
    if (::pipe2(fds_, O_CLOEXEC) != 0) return;
    // Published before sigaction() so that the first SIGINT already finds a pipe to write to.
    g_write_fd.store(fds_[1]);
    watcher_ = std::thread([this] { watch(); });
    struct sigaction action {};
    action.sa_handler = &on_sigint;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &action, &previous_);
    installed_ = true;
  }

  ~PosixConsoleInterrupt() override {
    if (!installed_) return;
    ::sigaction(SIGINT, &previous_, nullptr);
    // The old signal action is back by now, so new signals no longer come here. The stop byte then
    // ends watch(), and the join precedes the closes so that the thread never reads a closed
    // descriptor.
    g_write_fd.store(-1);
    char stop = 's';
    [[maybe_unused]] ssize_t n = ::write(fds_[1], &stop, 1);
    watcher_.join();
    ::close(fds_[0]);
    ::close(fds_[1]);
  }

 private:
  void watch() {
    char byte = 0;
    for (;;) {
      ssize_t n = ::read(fds_[0], &byte, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || byte == 's') return;
      // Runs on the watcher thread, outside signal context, so the callback may lock and allocate.
      on_interrupt_();
    }
  }

  std::function<void()> on_interrupt_;
  int fds_[2] = {-1, -1};
  std::thread watcher_;
  struct sigaction previous_ {};
  bool installed_ = false;
};

}  // namespace

std::unique_ptr<ConsoleInterrupt> make_system_console_interrupt(std::function<void()> on_interrupt) {
  return std::make_unique<PosixConsoleInterrupt>(std::move(on_interrupt));
}

}  // namespace nalfor::platform
