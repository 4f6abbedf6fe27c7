/*
 * Turns one transcription into a complete document in memory: plain text, SRT or WebVTT cues, or
 * JSON. write_output picks the writer, and the two subtitle formats share cues, which gets its
 * times from format_timestamp. The text and cue writers put each segment on one trimmed line and
 * skip empty ones, whereas JSON keeps every segment with its raw text.
 */
#include "cli/writers.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "base/utf8.h"

namespace nalfor::cli {

namespace {

// A segment's text on one line: line breaks would end a cue early.
std::string one_line_text(std::string_view raw) {
  std::string s(base::trim(raw));
  for (char& c : s) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return s;
}

// Works in a single pass over the input, so the "&" of an entity just added is not escaped again:
// "a<b" becomes "a&lt;b".
std::string escape_vtt(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;  // also keeps "-->" out of the cue text
      default:
        out += c;
    }
  }
  return out;
}

std::string cues(const whisper::Transcription& t, std::string_view eol, char marker, bool vtt) {
  std::string out;
  int number = 0;
  for (const auto& seg : t.segments) {
    std::string line = one_line_text(seg.text);
    if (line.empty()) continue;
    // The SRT branch searches from the start after each replacement, because one can form a new
    // arrow: "--->" becomes "-->" and then "->".
    if (vtt) {
      line = escape_vtt(line);
    } else {
      // An arrow in the text would read as a timing line.
      for (std::size_t at; (at = line.find("-->")) != std::string::npos;) line.replace(at, 3, "->");
    }
    // Counted after the empty segments are skipped, so the numbers have no gaps.
    ++number;
    if (!vtt) {
      out += std::to_string(number);
      out += eol;
    }
    out += format_timestamp(seg.start, marker);
    out += " --> ";
    // A segment that ends before it starts gets a cue of zero length.
    out += format_timestamp(std::max(seg.end, seg.start), marker);
    out += eol;
    out += line;
    out += eol;
    out += eol;
  }
  return out;
}

}  // namespace

std::string format_timestamp(double seconds, char decimal_marker) {
  // Rounds to whole milliseconds before splitting, so a carry reaches the larger units: 59.9996
  // gives 00:01:00 and 000, not 59 seconds and 1000. NaN and infinity count as 0.
  long long ms = std::isfinite(seconds) && seconds > 0 ? std::llround(seconds * 1000.0) : 0;
  const long long hours = ms / 3600000;
  ms %= 3600000;
  const long long minutes = ms / 60000;
  ms %= 60000;
  char buf[48];
  std::snprintf(buf, sizeof buf, "%02lld:%02lld:%02lld%c%03lld", hours, minutes, ms / 1000, decimal_marker, ms % 1000);
  return buf;
}

std::string write_txt(const whisper::Transcription& t, std::string_view eol) {
  std::string out;
  for (const auto& seg : t.segments) {
    std::string line = one_line_text(seg.text);
    if (line.empty()) continue;
    out += line;
    out += eol;
  }
  return out;
}

std::string write_srt(const whisper::Transcription& t, std::string_view eol) { return cues(t, eol, ',', false); }

std::string write_vtt(const whisper::Transcription& t, std::string_view eol) {
  std::string out = "WEBVTT";
  out += eol;
  out += eol;
  return out + cues(t, eol, '.', true);
}

std::string write_json(const whisper::Transcription& t, std::string_view file, bool one_line, std::string_view eol) {
  nlohmann::ordered_json doc;
  doc["file"] = std::string(file);
  doc["language"] = t.info.language;
  doc["language_probability"] = t.info.language_probability;
  doc["duration"] = t.info.duration;
  std::string text;
  for (const auto& seg : t.segments) text += seg.text;
  doc["text"] = std::string(base::trim(text));
  auto segments = nlohmann::ordered_json::array();
  int id = 0;
  for (const auto& seg : t.segments) {
    // Ids start at 0 and include empty segments, so they can differ from the cue numbers.
    segments.push_back({{"id", id++},
                        {"start", seg.start},
                        {"end", seg.end},
                        {"text", seg.text},
                        {"tokens", seg.tokens},
                        {"avg_logprob", seg.avg_logprob},
                        {"no_speech_prob", seg.no_speech_prob}});
  }
  doc["segments"] = std::move(segments);
  // A token boundary can split a character: never fail on the bytes the model made.
  const auto replace = nlohmann::ordered_json::error_handler_t::replace;
  std::string body = one_line ? doc.dump(-1, ' ', false, replace) : doc.dump(2, ' ', false, replace);
  std::string out;
  for (char c : body) {
    // Strings are escaped, so every raw line break is the layout's own.
    if (c == '\n') {
      out += eol;
    } else {
      out += c;
    }
  }
  out += eol;
  return out;
}

std::string write_output(OutputFormat format, const whisper::Transcription& t, std::string_view file, bool one_line,
                         std::string_view eol) {
  switch (format) {
    case OutputFormat::json:
      return write_json(t, file, one_line, eol);
    case OutputFormat::srt:
      return write_srt(t, eol);
    case OutputFormat::vtt:
      return write_vtt(t, eol);
    case OutputFormat::txt:
      break;
  }
  // Reached for txt and for a value outside the enum.
  return write_txt(t, eol);
}

}  // namespace nalfor::cli
