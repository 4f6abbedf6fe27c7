#pragma once
// The program's log: one line of plain text per call, written whole to standard
// error under a lock and at once (no buffering), so lines from different
// threads never interleave. After start-up standard error is the log file.
#include <string_view>

namespace nalfor::log {

// Writes text and a CR LF line end.
void line(std::string_view text);

}  // namespace nalfor::log
