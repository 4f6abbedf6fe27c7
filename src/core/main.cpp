// The executable's entry point. A failure that nothing catches ends in the crash
// handler (crash.log, exit code 1).
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/app.h"
#include "core/crash.h"
#include "core/entry.h"

int main(int argc, char** argv) {
  nalfor::core::install_crash_handler();
  std::vector<std::string> args(argv, argv + argc);
  int code = nalfor::core::run_program(args, &nalfor::core::run_application);
  // Background threads are not waited for: the process ends here, without
  // running destructors that they might still depend on.
  std::fflush(nullptr);
  std::_Exit(code);
}
