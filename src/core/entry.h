#pragma once
// The entry point: answers --version, runs --selftest, takes the single-instance
// lock, sets up the log and hands over to the application. Everything runs on
// the process's first thread, which becomes the GUI thread.
#include <filesystem>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace nalfor::core {

inline constexpr std::uintmax_t LOG_ROTATE_BYTES = 5'242'880;  // a log larger than this is moved aside

// The process exit code. `application` is main of the app module; the test
// programs put something else there.
int run_program(const std::vector<std::string>& args, const std::function<void()>& application);

// Creates the directories, rotates the log (unless told not to) and redirects
// the output streams.
void setup_logging(bool rotate = true);

// Moves `log` to "nalfor.log.1" beside it when it is larger than
// LOG_ROTATE_BYTES, replacing an older one. Errors are ignored.
void rotate_log(const std::filesystem::path& log);

// Whether the output streams go to the log file.
bool should_redirect(bool has_stdout, bool has_stderr, bool packaged, const std::optional<std::string>& log_to_file);

// Loads the modules without starting anything, checks for the tray icon and
// writes "selftest.txt". Returns 0, or 3 when the icon is missing.
int selftest();

}  // namespace nalfor::core
