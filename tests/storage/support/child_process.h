#pragma once
// Starting a helper program and killing it abruptly, for crash-safety tests.
#include <filesystem>
#include <string>
#include <vector>

namespace nalfor::test {

class ChildProcess {
 public:
  // Starts `program` with `args`; throws std::runtime_error when it can't.
  ChildProcess(const std::filesystem::path& program, const std::vector<std::string>& args);
  ~ChildProcess();  // kills a child still running
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Ends the child at once, with no chance to clean up, and waits for it.
  void kill();

  // Waits for the child to end by itself and returns its exit code.
  int wait();

 private:
  struct Impl;
  Impl* impl_;
};

}  // namespace nalfor::test
