#pragma once
// Shared helpers of the engine's tests: where the generated data is, .npy
// files, and writing model.bin files (to make defective ones).
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "speech/whisper/model_files/model_bin.h"

namespace nalfor::whisper::test {

std::filesystem::path data_dir();
std::filesystem::path model_dir(const std::string& name);      // data_dir()/models/name
std::filesystem::path reference_dir(const std::string& name);  // data_dir()/reference/name
std::filesystem::path audio_file(const std::string& name);     // data_dir()/audio/name.wav
bool have(const std::filesystem::path& p);

// A float32 (or float64, converted) C-order array.
struct Npy {
  std::vector<std::int64_t> shape;
  std::vector<float> data;
};
Npy read_npy(const std::filesystem::path& path);

// Serialises `bin` in the layout of binary_version (1 to 6).
std::vector<std::uint8_t> write_model_bin(const ModelBin& bin, std::uint32_t binary_version);
void write_file(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes);

// 16 kHz mono floats of a WAV file.
std::vector<float> read_audio(const std::filesystem::path& path);

// The exact int32 product A[m,k] * B[n,k]^T, by the definition.
std::vector<std::int32_t> int8_product(const std::vector<std::int8_t>& a, const std::vector<std::int8_t>& b,
                                       std::int64_t m, std::int64_t n, std::int64_t k);

}  // namespace nalfor::whisper::test
