#pragma once
// Shared helpers of the audio tests: WAV fixtures written on the spot, and
// reading back what the recorder wrote.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "audio/wav.h"
#include "platform/environment.h"
#include "support/scratch_dir.h"

namespace nalfor::testing {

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
  std::vector<std::uint8_t> bytes = audio::encode_mono16(rate, interleaved);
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
  audio::Pcm16 audio = audio::read_pcm16(platform::path_from_utf8(path));
  return audio.samples;
}

}  // namespace nalfor::testing
