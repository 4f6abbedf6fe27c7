#pragma once
// nalfor-transcribe from its arguments to its exit code, with the streams and
// the places it works with passed in, so that it runs inside a test as well.
#include <filesystem>
#include <optional>
#include <ostream>
#include <span>
#include <string>

#include "cli/options.h"
#include "speech/model_download.h"
#include "speech/whisper/whisper.h"
#include "storage/model_choice.h"

namespace nalfor::cli {

inline constexpr int EXIT_OK = 0;
inline constexpr int EXIT_FAILED = 1;  // a file (or the model) failed
inline constexpr int EXIT_USAGE = 2;

struct Environment {
  Environment(std::ostream& out_stream, std::ostream& err_stream, bool terminal = false)
      : out(out_stream), err(err_stream), err_is_terminal(terminal) {}

  std::ostream& out;
  std::ostream& err;
  bool err_is_terminal = false;
  std::filesystem::path models_dir;         // empty: the program's models folder
  std::optional<storage::Machine> machine;  // for "auto"; nullopt: this machine
  speech::DownloadOptions download;
};

// What the options ask of the engine.
whisper::DecodeOptions decode_options(const Options& options);

// Arguments after the program name, UTF-8.
int run(std::span<const std::string> args, Environment& env);

}  // namespace nalfor::cli
