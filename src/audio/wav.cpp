/*
 * Reads 16-bit PCM WAV data into samples and produces the same format for mono audio. read_pcm16()
 * loads a whole file and hands the bytes to parse_pcm16(), which walks the chunks until it has
 * seen the format and then the data; unsupported or damaged input ends in a WavError. For output,
 * mono16_header() builds the 44 bytes that precede the samples and append_le16() the sample bytes,
 * so a writer can send the header first and the samples piece by piece.
 */
#include "audio/wav.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <fstream>

namespace nalfor::audio {
namespace {

constexpr std::uint16_t FORMAT_PCM = 1;
constexpr std::uint16_t FORMAT_EXTENSIBLE = 0xFFFE;

std::uint16_t u16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t u32(const std::uint8_t* p) {
  // The casts come before the shifts: a byte of 128 or more shifted by 24 as an int would reach
  // the sign bit.
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

}  // namespace

Pcm16 parse_pcm16(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 12) throw WavError("file too short for a RIFF header");
  if (std::memcmp(bytes.data(), "RIFF", 4) != 0) throw WavError("not a RIFF file");
  if (std::memcmp(bytes.data() + 8, "WAVE", 4) != 0) throw WavError("RIFF file is not WAVE");

  bool have_format = false;
  Pcm16 audio;
  std::size_t pos = 12;
  while (pos + 8 <= bytes.size()) {
    const std::uint8_t* chunk = bytes.data() + pos;
    std::uint64_t size = u32(chunk + 4);
    std::size_t body = pos + 8;
    std::size_t available = bytes.size() - body;
    if (std::memcmp(chunk, "fmt ", 4) == 0) {
      if (size < 16 || size > available) throw WavError("truncated fmt chunk");
      const std::uint8_t* f = bytes.data() + body;
      std::uint16_t format = u16(f);
      int channels = u16(f + 2);
      std::uint32_t rate = u32(f + 4);
      int bits = u16(f + 14);
      // An extensible header keeps the real format tag in the first two bytes of its sub-format
      // field, at offset 24, so at least 26 bytes are needed to read it.
      if (format == FORMAT_EXTENSIBLE && size >= 26) format = u16(f + 24);
      if (format != FORMAT_PCM) throw WavError("not PCM (format tag " + std::to_string(format) + ")");
      if (bits != 16) throw WavError("unsupported sample width of " + std::to_string(bits) + " bits");
      if (channels < 1) throw WavError("no channels");
      // Converting audio at 1 Hz to 16 kHz would make every sample thousands;
      // outside this range there is no real recording.
      if (rate < static_cast<std::uint32_t>(MIN_SAMPLE_RATE) || rate > static_cast<std::uint32_t>(MAX_SAMPLE_RATE)) {
        throw WavError("unsupported sample rate of " + std::to_string(rate) + " Hz (accepted: " +
                       std::to_string(MIN_SAMPLE_RATE) + " to " + std::to_string(MAX_SAMPLE_RATE) + " Hz)");
      }
      audio.channels = channels;
      audio.sample_rate = static_cast<int>(rate);
      have_format = true;
    } else if (std::memcmp(chunk, "data", 4) == 0) {
      if (!have_format) throw WavError("data chunk before the fmt chunk");
      if (size > available) throw WavError("data chunk longer than the file");
      std::size_t frame_bytes = 2 * static_cast<std::size_t>(audio.channels);
      // An incomplete last frame is dropped: 10 bytes of stereo data hold two 4-byte frames, and
      // the remaining 2 bytes are ignored.
      std::size_t frames = static_cast<std::size_t>(size) / frame_bytes;
      audio.samples.resize(frames * audio.channels);
      const std::uint8_t* d = bytes.data() + body;
      for (std::size_t i = 0; i < audio.samples.size(); ++i) {
        audio.samples[i] = static_cast<std::int16_t>(u16(d + 2 * i));
      }
      return audio;
    }
    // A chunk of 5 bytes is followed by one padding byte, so the next begins 6 bytes after the
    // body starts.
    pos = body + static_cast<std::size_t>(size) + (size & 1);  // chunks are word aligned
    // A chunk of another kind that claims to run past the end of the file ends the search, and the
    // error below tells which chunk was not found.
    if (size > available) break;
  }
  throw WavError(have_format ? "no data chunk" : "no fmt chunk");
}

Pcm16 read_pcm16(const std::filesystem::path& path) {
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) throw WavError("is a directory");
  const std::uintmax_t size = std::filesystem::file_size(path, ec);
  if (ec) throw WavError(ec.message());
  // A RIFF file cannot be larger than its 32-bit size field allows.
  if (size > 0xFFFFFFFFull + 8) throw WavError("file too large for a WAV file");
  std::ifstream in(path, std::ios::binary);
  if (!in) throw WavError("cannot open file");
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
  // Reading fewer bytes than file_size() reported, for example because the file shrank, is an
  // error.
  if (!in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(size))) {
    throw WavError("cannot read file");
  }
  return parse_pcm16(bytes);
}

std::array<std::uint8_t, 44> mono16_header(int sample_rate, std::size_t sample_count) {
  // The RIFF size field counts the 36 header bytes after it plus the data, and that sum must fit
  // in 32 bits.
  constexpr std::uint64_t MAX_DATA = 0xFFFFFFFFull - 36;
  if (sample_count > MAX_DATA / 2) throw WavError("too many samples for a WAV file");
  const auto data_bytes = static_cast<std::uint32_t>(sample_count * 2);
  const auto rate = static_cast<std::uint32_t>(sample_rate);
  std::array<std::uint8_t, 44> header{};
  std::size_t at = 0;
  auto text = [&](const char(&four)[5]) {
    for (int i = 0; i < 4; ++i) header[at++] = static_cast<std::uint8_t>(four[i]);
  };
  auto le = [&](std::uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) header[at++] = static_cast<std::uint8_t>((v >> (8 * i)) & 0xFF);
  };
  text("RIFF");
  // 16000 samples are 32000 data bytes, so 32036 is stored here.
  le(36 + data_bytes, 4);
  text("WAVE");
  text("fmt ");
  le(16, 4);
  le(FORMAT_PCM, 2);
  le(1, 2);  // mono
  le(rate, 4);
  le(rate * 2, 4);  // bytes per second
  le(2, 2);         // bytes per frame
  le(16, 2);        // bits per sample
  text("data");
  le(data_bytes, 4);
  return header;
}

void append_le16(std::span<const std::int16_t> samples, std::vector<std::uint8_t>& out) {
  const std::size_t at = out.size();
  out.resize(at + 2 * samples.size());
  if constexpr (std::endian::native == std::endian::little) {
    // An empty vector may give a null data(), which memcpy does not accept even for zero bytes.
    if (!samples.empty()) std::memcpy(out.data() + at, samples.data(), 2 * samples.size());
  } else {
    for (std::size_t i = 0; i < samples.size(); ++i) {
      auto v = static_cast<std::uint16_t>(samples[i]);
      out[at + 2 * i] = static_cast<std::uint8_t>(v & 0xFF);
      out[at + 2 * i + 1] = static_cast<std::uint8_t>(v >> 8);
    }
  }
}

std::vector<std::uint8_t> encode_mono16(int sample_rate, std::span<const std::int16_t> samples) {
  auto header = mono16_header(sample_rate, samples.size());
  std::vector<std::uint8_t> out(header.begin(), header.end());
  append_le16(samples, out);
  return out;
}

}  // namespace nalfor::audio
