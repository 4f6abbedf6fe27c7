/*
 * Gives the command-line program its arguments as UTF-8, a UTF-8 console and a test for a terminal
 * on standard error.
 */
#include <windows.h>
#include <shellapi.h>

#include <io.h>
#include <stdio.h>

#include "cli/console.h"
#include "platform/win32/utf.h"

namespace nalfor::cli {

std::vector<std::string> utf8_arguments(int argc, char** argv) {
  std::vector<std::string> args;
  int count = 0;
  LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
  if (!wide) {
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    return args;
  }
  for (int i = 1; i < count; ++i) args.push_back(platform::win32::narrow(wide[i]));
  // The array and its strings are one allocation, so this single call releases both.
  LocalFree(wide);
  return args;
}

void prepare_console() {
  SetConsoleOutputCP(CP_UTF8);
}

bool stderr_is_terminal() { return _isatty(_fileno(stderr)) != 0; }

}  // namespace nalfor::cli
