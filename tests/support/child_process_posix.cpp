/*
 * Starts a child with its own environment, streams and working folder, then follows it by polling.
 * The constructor turns the options into file actions and an environment list for posix_spawn;
 * captured output goes to two files in output_dir_, so a child that prints a lot can't block on a
 * full pipe. The running method is the non-blocking check that kill, interrupt and wait make
 * before they act, and it reaps a child that has ended. The stored status stays available, so wait
 * also reports on a child that ended earlier.
 */
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <thread>

#include "support/child_process.h"
#include "support/files.h"

extern char** environ;

namespace nalfor::test_support {

struct ChildProcess::Impl {
  pid_t pid = -1;
  int status = 0;
  // Set once waitpid has reaped the child; after that the system may reuse the pid, so it must not
  // be signalled or waited for again.
  bool done = false;
};

namespace {

// This process's environment with the child's changes laid over it.
std::vector<std::string> child_environment(const ChildOptions& options) {
  std::vector<std::string> all;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    // The '=' right after the name makes this a whole-name match: a change to PATH leaves
    // PATHEXT=x alone.
    bool replaced = false;
    for (const auto& [name, value] : options.environment)
      replaced =
          replaced || (text.size() > name.size() && text.substr(0, name.size()) == name && text[name.size()] == '=');
    if (!replaced) all.emplace_back(text);
  }
  for (const auto& [name, value] : options.environment)
    if (value) all.push_back(name + "=" + *value);
  return all;
}

// The result points into texts, which must outlive it unchanged; the final null marks the end of
// the list for posix_spawn.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (std::string& text : texts) out.push_back(text.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

ChildProcess::ChildProcess(const std::filesystem::path& program, const std::vector<std::string>& args,
                           ChildOptions options)
    : impl_(std::make_unique<Impl>()) {
  std::vector<std::string> all{program.string()};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv = pointers(all);
  std::vector<std::string> env = child_environment(options);
  std::vector<char*> envp = pointers(env);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (options.output == ChildOptions::Output::capture) {
    output_dir_.emplace("child");
    posix_spawn_file_actions_addopen(&actions, 1, (output_dir_->path() / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_addopen(&actions, 2, (output_dir_->path() / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
  } else if (options.output == ChildOptions::Output::none) {
    posix_spawn_file_actions_addclose(&actions, 1);
    posix_spawn_file_actions_addclose(&actions, 2);
  }
  // File actions run in the order they were added, so the output files are opened before the
  // folder changes.
  if (!options.working_dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.working_dir.c_str());
  const int error = posix_spawn(&impl_->pid, all[0].c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) throw std::runtime_error("cannot start " + all[0] + ": " + std::strerror(error));
}

ChildProcess::~ChildProcess() { kill(); }

bool ChildProcess::running() {
  if (impl_->done) return false;
  // With WNOHANG, waitpid returns 0 while the child is still running.
  if (::waitpid(impl_->pid, &impl_->status, WNOHANG) == impl_->pid) impl_->done = true;
  return !impl_->done;
}

void ChildProcess::kill() {
  if (!running()) return;
  ::kill(impl_->pid, SIGKILL);
  ::waitpid(impl_->pid, &impl_->status, 0);
  impl_->done = true;
}

void ChildProcess::interrupt() {
  if (running()) ::kill(impl_->pid, SIGINT);
}

ChildResult ChildProcess::wait(std::chrono::seconds limit) {
  ChildResult result;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (running() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  if (running()) {
    kill();
  } else {
    // An exit with 3 gives 3, and an end by SIGKILL (9) gives 128 + 9 = 137; after a kill at the
    // deadline, exit_code keeps its -1.
    result.exit_code = WIFEXITED(impl_->status) ? WEXITSTATUS(impl_->status) : 128 + WTERMSIG(impl_->status);
  }
  if (output_dir_) {
    result.out = read_file(output_dir_->path() / "out");
    result.err = read_file(output_dir_->path() / "err");
  }
  return result;
}

}  // namespace nalfor::test_support
