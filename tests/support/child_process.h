#pragma once
// Another program (or another copy of this test program) run as a child
// process: started with its arguments, environment and working folder, waited
// for with a deadline, its exit code and output collected.
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/scratch_dir.h"

namespace nalfor::test_support {

struct ChildOptions {
  // Where the child's standard output and error go: kept for the result, left
  // on this process's own (a crashing child's messages then reach the test's
  // log), or closed, as a program started without a console has them.
  enum class Output { capture, inherit, none };
  Output output = Output::capture;
  // Variables set (or, without a value, removed) for the child only.
  std::vector<std::pair<std::string, std::optional<std::string>>> environment;
  std::filesystem::path working_dir;  // empty: this process's
};

struct ChildResult {
  int exit_code = -1;  // -1 when it had to be killed at the deadline
  std::string out;
  std::string err;
};

class ChildProcess {
 public:
  // Throws std::runtime_error when the program can't be started.
  ChildProcess(const std::filesystem::path& program, const std::vector<std::string>& args, ChildOptions options = {});
  ~ChildProcess();  // kills a child still running
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool running();
  // Waits for the end, at most `limit`; past it the child is killed.
  ChildResult wait(std::chrono::seconds limit = std::chrono::seconds(60));
  // Ends the child at once, with no chance to clean up, and waits for it.
  void kill();
  // Ctrl+C where there is one (SIGINT); a Windows program has no console to
  // interrupt and is ended with exit code 0.
  void interrupt();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::optional<ScratchDir> output_dir_;
};

// The project's own files in the build tree, as this program sees them.
std::filesystem::path build_file(const std::string& relative);

}  // namespace nalfor::test_support
