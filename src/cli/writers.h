#pragma once
// The output formats of nalfor-transcribe. Each writer returns the whole
// document with the given line end ("\n" for standard output, whose text mode
// translates it where needed; "\r\n" for files).
#include <string>
#include <string_view>

#include "cli/options.h"
#include "speech/whisper/whisper.h"

namespace nalfor::cli {

// HH:MM:SS followed by the marker and milliseconds (rounded): "," for SRT, "." for WebVTT.
// Negative times count as 0.
std::string format_timestamp(double seconds, char decimal_marker);

// One line per segment, trimmed; empty segments left out.
std::string write_txt(const whisper::Transcription& t, std::string_view eol);
// Numbered cues from 1; empty segments left out.
std::string write_srt(const whisper::Transcription& t, std::string_view eol);
std::string write_vtt(const whisper::Transcription& t, std::string_view eol);
// {"file", "language", "language_probability", "duration", "text",
//  "segments": [{"id", "start", "end", "text", "tokens", "avg_logprob", "no_speech_prob"}]}.
// Indented over several lines, or all on one line (one document per line on standard output).
// Text that is not valid UTF-8 is written with U+FFFD in place of the bad bytes.
std::string write_json(const whisper::Transcription& t, std::string_view file, bool one_line, std::string_view eol);

// The document for a format: one_line as write_json's.
std::string write_output(OutputFormat format, const whisper::Transcription& t, std::string_view file, bool one_line,
                         std::string_view eol);

}  // namespace nalfor::cli
