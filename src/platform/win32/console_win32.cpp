/*
 * Keeps text at the console in UTF-8: arguments are read again from the wide command line, and the
 * output code page is switched while a Utf8Console lives.
 */
#include <windows.h>
#include <shellapi.h>

#include <io.h>
#include <stdio.h>

#include "platform/console.h"
#include "platform/win32/utf.h"

namespace nalfor::platform {

std::vector<std::string> utf8_arguments(int argc, char** argv) {
  std::vector<std::string> args;
  int count = 0;
  LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
  if (!wide) {
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    return args;
  }
  for (int i = 1; i < count; ++i) args.push_back(platform::win32::narrow(wide[i]));
  LocalFree(wide);
  return args;
}

Utf8Console::Utf8Console() {
  const UINT current = GetConsoleOutputCP();  // 0 without a console
  // previous_ is stored only when the switch succeeded, so the destructor leaves the code page
  // alone otherwise.
  if (current != 0 && current != CP_UTF8 && SetConsoleOutputCP(CP_UTF8)) previous_ = current;
}

Utf8Console::~Utf8Console() {
  if (previous_ != 0) SetConsoleOutputCP(previous_);
}

bool stderr_is_terminal() { return _isatty(_fileno(stderr)) != 0; }

}  // namespace nalfor::platform
