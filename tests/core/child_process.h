#pragma once
// Runs the program under test as a child process, with its standard output and
// error going to files (or closed), as a console user or a test runner would.
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace nalfor::testing {

struct ChildOutput {
  int exit_code = -1;
  std::string out;
  std::string err;
};

class Child {
 public:
  // Starts exe with args. Output goes to files in `scratch`, or nowhere when
  // without_std_streams is set (the child then has no stdout and stderr).
  Child(const std::filesystem::path& exe, const std::vector<std::string>& args, const std::filesystem::path& scratch,
        bool without_std_streams = false);
  ~Child();  // kills a child still running
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Waits for the end (at most `limit`; then kills it and returns -1 as the code).
  ChildOutput wait(std::chrono::seconds limit = std::chrono::seconds(60));
  // Ctrl+C where there is one (SIGINT); elsewhere the process is ended with code 0.
  void interrupt();
  bool running();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::filesystem::path out_file_, err_file_;
};

// The program's own files in the build tree.
std::filesystem::path build_file(const std::string& relative);

// Reads a whole file (empty when missing).
std::string read_file(const std::filesystem::path& file);

// Waits until `file` contains `text` (polling the child's output, at most `limit`).
bool wait_for_text(const std::filesystem::path& file, const std::string& text,
                   std::chrono::seconds limit = std::chrono::seconds(30));

// A fresh empty folder for one test.
std::filesystem::path scratch_dir(const std::string& name);

// Sets an environment variable for the life of the object (children inherit it).
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> previous_;
};

}  // namespace nalfor::testing
