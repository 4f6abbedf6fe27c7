#pragma once
// Shared pieces of nalfor-transcribe's tests: the generated data, running the
// program in-process, and writing WAV files.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/run.h"

namespace nalfor::cli::test {

// The generated model, recording and the reference's greedy result (empty paths
// when they were not generated; the test should skip).
std::filesystem::path model_dir();
std::filesystem::path speech_wav();
nlohmann::json greedy_reference();
bool have_data();

// The options under which the engine matches the reference.
std::vector<std::string> greedy_args();

struct Outcome {
  int code = -1;
  std::string out;
  std::string err;
};

// cli::run with the given arguments; models_dir must be set for size names.
Outcome run_cli(const std::vector<std::string>& args, const std::filesystem::path& models_dir = {},
                const speech::DownloadOptions& download = {});

// The text lines of the reference's segments, trimmed, empty ones left out.
std::vector<std::string> reference_lines(const nlohmann::json& reference);

// A RIFF WAVE header with the given format fields, followed by data_bytes of zeros.
std::string wav_bytes(int format_tag, int channels, int rate, int bits, std::uint32_t data_bytes);

}  // namespace nalfor::cli::test
