/*
 * Starts a program with posix_spawn, then ends or reaps it with blocking calls that have no
 * deadline. The running flag ties the steps together: it is set once the spawn succeeds and
 * cleared after waitpid, and kill and wait return early while it is false.
 */
#include "support/child_process.h"

#include <csignal>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace nalfor::test {

struct ChildProcess::Impl {
  pid_t pid = -1;
  bool running = false;
};

ChildProcess::ChildProcess(const std::filesystem::path& program, const std::vector<std::string>& args)
    : impl_(new Impl) {
  std::vector<std::string> all{program.string()};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& arg : all) argv.push_back(arg.data());
  argv.push_back(nullptr);
  if (posix_spawn(&impl_->pid, all[0].c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
    // A constructor that throws runs no destructor, so impl_ is freed here.
    delete impl_;
    throw std::runtime_error("cannot start " + all[0]);
  }
  impl_->running = true;
}

ChildProcess::~ChildProcess() {
  if (impl_->running) kill();
  delete impl_;
}

void ChildProcess::kill() {
  if (!impl_->running) return;
  ::kill(impl_->pid, SIGKILL);
  int status = 0;
  ::waitpid(impl_->pid, &status, 0);
  impl_->running = false;
}

int ChildProcess::wait() {
  if (!impl_->running) return -1;
  int status = 0;
  ::waitpid(impl_->pid, &status, 0);
  impl_->running = false;
  // A child that exits with 3 gives 3; one ended by a signal gives -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace nalfor::test
