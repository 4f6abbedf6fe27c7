// A test program: the real start-up and crash handler around an application
// that fails in the way its first argument names ("throw", "terminate",
// "thread", "fault"); with no argument it returns at once.
#include <exception>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/crash.h"
#include "core/entry.h"

namespace {

[[noreturn]] void fail_deep_inside(const std::string& how) {
  if (how == "terminate") std::terminate();
  throw std::runtime_error("probe failure: " + how);
}

volatile int* volatile g_nowhere = nullptr;

}  // namespace

int main(int argc, char** argv) {
  nalfor::core::install_crash_handler();
  std::vector<std::string> args(argv, argv + argc);
  std::string how = argc > 1 ? argv[1] : "";
  return nalfor::core::run_program(args, [&] {
    if (how == "throw" || how == "terminate") fail_deep_inside(how);
    if (how == "thread") std::thread([&] { fail_deep_inside("in a thread"); }).join();
    if (how == "fault") *g_nowhere = 1;
  });
}
