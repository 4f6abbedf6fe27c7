// Figures for the model download and preparation: SHA-256 speed (every byte
// of a download is hashed, and a resumed .part is hashed again first) and the
// cost of one progress measurement of the models directory.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/environment.h"
#include "platform/sha256.h"
#include "speech/model_manager.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

static double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

int main() {
  {
    std::string block(1 << 20, '\x5a');
    const int megabytes = 512;
    nalfor::platform::Sha256 hasher;
    auto start = Clock::now();
    for (int i = 0; i < megabytes; ++i) hasher.update(block);
    std::string digest = hasher.hex_digest();
    double s = seconds_since(start);
    std::printf("sha256: %d MB in %.3f s = %.0f MB/s (%s...)\n", megabytes, s, megabytes / s,
                digest.substr(0, 8).c_str());
    std::printf("sha256: re-hashing a 1620 MB .part before a resume takes about %.1f s\n", 1620 / (megabytes / s));
  }
  {
    fs::path dir = nalfor::platform::temp_dir() / ("nalfor-bench-" + std::to_string(nalfor::platform::process_id()));
    const int models = 12, files_per_model = 10;
    for (int m = 0; m < models; ++m) {
      fs::create_directories(dir / std::to_string(m));
      for (int f = 0; f < files_per_model; ++f) std::ofstream(dir / std::to_string(m) / std::to_string(f)) << "x";
    }
    const int rounds = 200;
    auto start = Clock::now();
    double total = 0;
    for (int i = 0; i < rounds; ++i) total += nalfor::speech::ModelManager::dir_size_mb(dir);
    double s = seconds_since(start);
    std::printf("progress: measuring %d files in %d folders takes %.3f ms (%.6f MB)\n", models * files_per_model,
                models, s / rounds * 1000.0, total / rounds);
    fs::remove_all(dir);
  }
  return 0;
}
