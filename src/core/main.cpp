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
  nalfor::crash::install();
  std::vector<std::string> args(argv, argv + argc);
  int code = nalfor::entry::main(args, &nalfor::app::main);
  // Background threads are not waited for: the process ends here, without
  // running destructors that they might still depend on.
  std::fflush(nullptr);
  std::_Exit(code);
}
