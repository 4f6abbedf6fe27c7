#pragma once
// The program's log: one line of plain text per call, written whole to standard
// error under a lock and at once (no buffering), so lines from different
// threads never interleave. After start-up standard error is the log file.
#include <string_view>

namespace nalfor::base {

// Writes text and a CR LF line end.
void log_line(std::string_view text);

// Writes text to standard error's descriptor directly, at once, in one piece
// where the system allows; nothing when there is none.
void write_stderr(std::string_view text);

}  // namespace nalfor::base
