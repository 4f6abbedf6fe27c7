#pragma once
// The last-resort handler: a failure that nothing caught (a C++ exception
// escaping main or a thread, std::terminate, and on Windows a structured
// exception) is appended to "crash.log" in the log directory, and the process
// ends with exit code 1. Nothing is shown to the user.
#include <string>
#include <vector>

namespace nalfor::core {

// Installs the handlers; from then on, such a failure ends the process.
void install_crash_handler();

// One crash.log entry: "{kind}: {message}", the chain of calls one per line,
// then an empty line. UTF-8, CR LF.
std::string format_crash_entry(const std::string& kind, const std::string& message,
                               const std::vector<std::string>& chain);

// ensure_dirs() and appends the entry to crash.log; every failure is ignored.
void append_crash_entry(const std::string& entry) noexcept;

}  // namespace nalfor::core
