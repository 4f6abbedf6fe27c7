/*
 * Copies the command line, without the program name, byte for byte into strings, and tells whether
 * stderr is a terminal.
 */
#include <unistd.h>

#include "platform/console.h"

namespace nalfor::platform {

std::vector<std::string> utf8_arguments(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return args;
}

Utf8Console::Utf8Console() = default;
Utf8Console::~Utf8Console() = default;

bool stderr_is_terminal() { return isatty(STDERR_FILENO) == 1; }

}  // namespace nalfor::platform
