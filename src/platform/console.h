#pragma once
// What a command-line program needs from its console: its arguments as
// UTF-8, UTF-8 output, and whether standard error is a terminal.
#include <string>
#include <vector>

namespace nalfor::platform {

// The arguments after the program name, as UTF-8 (Windows passes them in the
// ANSI code page to main, so they are taken from the wide command line there).
std::vector<std::string> utf8_arguments(int argc, char** argv);

// While it lives, a console shows the program's UTF-8 output as text; the
// console's own code page comes back afterwards.
class Utf8Console {
 public:
  Utf8Console();
  ~Utf8Console();
  Utf8Console(const Utf8Console&) = delete;
  Utf8Console& operator=(const Utf8Console&) = delete;

 private:
  unsigned previous_ = 0;  // 0: nothing to restore
};

// Whether standard error goes to a terminal (a progress line may redraw itself).
bool stderr_is_terminal();

}  // namespace nalfor::platform
