#pragma once
// The process's standard output and error, and moving both into a log file.
#include <filesystem>
#include <string_view>

namespace nalfor::platform {

// Whether the process has a standard output / standard error at all (a windowed
// program started without a console has neither).
bool has_stdout();
bool has_stderr();

// True for the installed product (the windowed Windows executable), whose
// output must always go to the log; false for the development build.
bool runs_packaged();

// Opens file for appending (creating it) and makes that one open file both
// standard output and standard error, without line-end translation; standard
// output becomes line-buffered or unbuffered. False, with the streams left as
// they were, when the file can't be opened.
bool redirect_output_to(const std::filesystem::path& file);

}  // namespace nalfor::platform
