#pragma once
// Shared helpers of the audio tests: scratch folders, WAV fixtures written on
// the spot, and reading back what the recorder wrote.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "audio/wav.h"
#include "platform/environment.h"

namespace nalfor::testing {

// A fresh folder below the system's temporary folder, removed at the end.
class ScratchFolder {
 public:
  explicit ScratchFolder(const std::string& tag = "audio") {
    std::random_device random;
    path_ = platform::temp_dir() /
            ("nalfor-test-" + tag + "-" + std::to_string(platform::process_id()) + "-" + std::to_string(random()));
    std::filesystem::create_directories(path_);
  }
  ~ScratchFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

inline std::vector<std::uint8_t> read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void write_bytes(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// A 16-bit PCM WAV file of interleaved frames at any rate and channel count.
inline std::vector<std::uint8_t> wav_bytes(int rate, int channels, const std::vector<std::int16_t>& interleaved) {
  std::vector<std::uint8_t> bytes = wav::encode_mono16(rate, interleaved);
  auto set16 = [&](std::size_t at, unsigned v) {
    bytes[at] = static_cast<std::uint8_t>(v & 0xFF);
    bytes[at + 1] = static_cast<std::uint8_t>((v >> 8) & 0xFF);
  };
  auto set32 = [&](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<std::uint8_t>((v >> (8 * i)) & 0xFF);
  };
  set16(22, static_cast<unsigned>(channels));
  set32(28, static_cast<std::uint32_t>(rate * channels * 2));
  set16(32, static_cast<unsigned>(channels * 2));
  return bytes;
}

// The samples of a mono 16 kHz file as the recorder writes it.
inline std::vector<std::int16_t> recorded_samples(const std::string& path) {
  wav::Pcm16 audio = wav::read_pcm16(platform::path_from_utf8(path));
  return audio.samples;
}

}  // namespace nalfor::testing
