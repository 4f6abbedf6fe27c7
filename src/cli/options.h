#pragma once
// The command line of nalfor-transcribe: what it accepts and what it means.
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "speech/whisper/whisper.h"

namespace nalfor::cli {

// The command line is wrong; the message says how. Exit code 2.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum class OutputFormat { txt, json, srt, vtt };

// "txt", "json", "srt", "vtt": also the file-name extension.
std::string_view format_name(OutputFormat format);

struct Options {
  std::string model = "auto";           // size name, alias, "auto" or a model directory
  std::optional<std::string> language;  // nullopt: detect
  int beam_size = 5;
  std::optional<float> temperature;  // one temperature, no fallback; nullopt: the fallback ladder
  bool vad = true;
  bool without_timestamps = false;
  int threads = 0;                                   // 0: the engine's choice
  std::optional<whisper::ComputeType> compute_type;  // nullopt: int8, else float32 when int8 fails
  int max_new_tokens = 0;
  std::optional<std::string> initial_prompt;  // UTF-8; stands before the previous text in the prompt
  OutputFormat format = OutputFormat::txt;
  std::optional<std::string> output_dir;  // UTF-8
  bool quiet = false;
  bool help = false;
  std::vector<std::string> files;  // UTF-8
};

// The arguments after the program name, as UTF-8. With --help the rest is not
// checked. Throws UsageError.
Options parse_arguments(std::span<const std::string> args);

// The text --help prints.
std::string_view help_text();
// The one-line reminder printed after a usage error.
std::string_view usage_line();

}  // namespace nalfor::cli
