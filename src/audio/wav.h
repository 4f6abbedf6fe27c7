#pragma once
// RIFF WAVE files of 16-bit PCM: the recorder writes them, the test-input feed,
// the transcriber and the command-line transcriber read them.
#include <array>
#include <cstdint>
#include <filesystem>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace nalfor::audio {

// A file that is not a readable 16-bit PCM WAV file; the message says what is wrong.
class WavError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Pcm16 {
  int sample_rate = 0;
  int channels = 0;
  std::vector<std::int16_t> samples;  // interleaved frames

  std::size_t frames() const { return channels > 0 ? samples.size() / channels : 0; }
};

// The sample rates a file may have.
inline constexpr int MIN_SAMPLE_RATE = 1000;
inline constexpr int MAX_SAMPLE_RATE = 384000;

// Reads a RIFF WAVE file of 16-bit PCM at a rate from MIN_SAMPLE_RATE to
// MAX_SAMPLE_RATE and any channel count. Anything else (not RIFF, truncated
// header, other sample formats or rates, a data chunk longer than the file)
// throws WavError. Memory use is bounded by the file's real size.
Pcm16 read_pcm16(const std::filesystem::path& path);
Pcm16 parse_pcm16(std::span<const std::uint8_t> bytes);

// The canonical 44-byte header of a mono 16-bit PCM file with `sample_count`
// samples. Throws WavError when the data would not fit the format's 32-bit sizes.
std::array<std::uint8_t, 44> mono16_header(int sample_rate, std::size_t sample_count);

// Samples as little-endian bytes, appended to `out`.
void append_le16(std::span<const std::int16_t> samples, std::vector<std::uint8_t>& out);

// The canonical 44-byte header followed by the samples (mono, 16-bit PCM).
std::vector<std::uint8_t> encode_mono16(int sample_rate, std::span<const std::int16_t> samples);

}  // namespace nalfor::audio
