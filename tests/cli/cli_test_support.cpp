/*
 * Runs the command line program inside the test process and supplies what its tests compare
 * against. Model, recording and reference result come from generated files in the build tree,
 * which may be absent, so tests ask have_data() before reading them. WAV input with chosen header
 * fields is built in memory, which lets tests produce formats the program must refuse.
 */
#include "cli_test_support.h"

#include <fstream>
#include <sstream>

#include "base/utf8.h"
#include "support/child_process.h"

namespace nalfor::cli::test {
namespace fs = std::filesystem;

namespace {

fs::path data(const std::string& relative) { return test_support::build_file(NALFOR_CLI_TEST_DATA "/" + relative); }

// Writes the lowest byte first, as RIFF requires: 16 in four bytes becomes 10 00 00 00.
void put_le(std::string& out, std::uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

}  // namespace

fs::path model_dir() { return data("model"); }
fs::path speech_wav() { return data("speech.wav"); }

// The error_code overloads report a failed lookup as false instead of throwing, so a test can
// skip.
bool have_data() {
  std::error_code ec;
  return fs::exists(data("greedy/result.json"), ec) && fs::exists(model_dir() / "model.bin", ec);
}

nlohmann::json greedy_reference() {
  std::ifstream in(data("greedy/result.json"));
  return nlohmann::json::parse(in);
}

std::vector<std::string> greedy_args() {
  return {"--model",        model_dir().string(),
          "--compute-type", "float32",
          "--threads",      "2",
          "--beam-size",    "1",
          "--temperature",  "0",
          "--no-vad"};
}

Outcome run_cli(const std::vector<std::string>& args, const fs::path& models_dir,
                const speech::DownloadOptions& download) {
  std::ostringstream out, err;
  Environment env(out, err);
  env.models_dir = models_dir;
  env.download = download;
  // Must follow the assignment above, which would otherwise put the caller's pause back.
  env.download.pause = [](int) {};
  Outcome o;
  o.code = run(args, env);
  o.out = out.str();
  o.err = err.str();
  return o;
}

std::vector<std::string> reference_lines(const nlohmann::json& reference) {
  std::vector<std::string> lines;
  for (const auto& s : reference["segments"]) {
    std::string line(base::trim(s["text"].get<std::string>()));
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

std::string wav_bytes(int format_tag, int channels, int rate, int bits, std::uint32_t data_bytes) {
  std::string out = "RIFF";
  // The RIFF size leaves out its own 8-byte header: 4 for WAVE, 24 for the fmt chunk and 8 for the
  // data header make 36, so the whole file is 44 + data_bytes long.
  put_le(out, 36 + data_bytes, 4);
  out += "WAVEfmt ";
  put_le(out, 16, 4);
  put_le(out, static_cast<std::uint32_t>(format_tag), 2);
  put_le(out, static_cast<std::uint32_t>(channels), 2);
  put_le(out, static_cast<std::uint32_t>(rate), 4);
  put_le(out, static_cast<std::uint32_t>(rate * channels * bits / 8), 4);
  put_le(out, static_cast<std::uint32_t>(channels * bits / 8), 2);
  put_le(out, static_cast<std::uint32_t>(bits), 2);
  out += "data";
  put_le(out, data_bytes, 4);
  out.append(data_bytes, '\0');
  return out;
}

}  // namespace nalfor::cli::test
