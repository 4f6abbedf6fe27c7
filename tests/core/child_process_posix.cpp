/*
 * Starts the child with posix_spawn and follows it by polling waitpid. running() collects the exit
 * status without blocking and keeps it in Impl; the destructor, interrupt() and wait() ask it
 * before they send a signal, so a process id that has already been collected is not signalled.
 */
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "child_process.h"

extern char** environ;

namespace nalfor::testing {

struct Child::Impl {
  pid_t pid = -1;
  int status = 0;
  bool done = false;
};

Child::Child(const std::filesystem::path& exe, const std::vector<std::string>& args,
             const std::filesystem::path& scratch, bool without_std_streams)
    : impl_(std::make_unique<Impl>()), out_file_(scratch / "child.out"), err_file_(scratch / "child.err") {
  std::filesystem::create_directories(scratch);
  std::vector<std::string> all{exe.string()};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers lead into the strings of `all`, which must stay unchanged until posix_spawn has
  // returned.
  for (auto& arg : all) argv.push_back(arg.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (without_std_streams) {
    posix_spawn_file_actions_addclose(&actions, 1);
    posix_spawn_file_actions_addclose(&actions, 2);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, out_file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err_file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  }
  // After a failed start the pid is -1, so running() is false and wait() returns at once with the
  // default code -1.
  if (posix_spawn(&impl_->pid, all[0].c_str(), &actions, nullptr, argv.data(), environ) != 0) impl_->pid = -1;
  posix_spawn_file_actions_destroy(&actions);
}

Child::~Child() {
  if (running()) {
    ::kill(impl_->pid, SIGKILL);
    wait(std::chrono::seconds(5));
  }
}

bool Child::running() {
  if (impl_->pid < 0 || impl_->done) return false;
  // The system hands out the status of an ended child once, so it is stored and `done` stops
  // further calls.
  if (::waitpid(impl_->pid, &impl_->status, WNOHANG) == impl_->pid) impl_->done = true;
  return !impl_->done;
}

void Child::interrupt() {
  if (running()) ::kill(impl_->pid, SIGINT);
}

ChildOutput Child::wait(std::chrono::seconds limit) {
  ChildOutput result;
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (running() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (running()) {
    ::kill(impl_->pid, SIGKILL);
    ::waitpid(impl_->pid, &impl_->status, 0);
    impl_->done = true;
    result.exit_code = -1;
  } else if (impl_->done) {
    // A child ended by a signal gets the shell's code: SIGINT is 2, so 128 + 2 = 130.
    result.exit_code = WIFEXITED(impl_->status) ? WEXITSTATUS(impl_->status) : 128 + WTERMSIG(impl_->status);
  }
  result.out = read_file(out_file_);
  result.err = read_file(err_file_);
  return result;
}

}  // namespace nalfor::testing
