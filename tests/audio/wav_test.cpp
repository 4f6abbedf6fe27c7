/*
 * Runs the WAV encoder and parser against each other, then gives the parser damaged or
 * out-of-range headers. The header helper patches fields in the encoder's own output, so most
 * rejection cases and the rate cases rely on the encoder's 44-byte layout too.
 */
#include "audio/wav.h"

#include <gtest/gtest.h>

using nalfor::audio::WavError;

namespace {

// Builds a file with no samples. The rate goes through the encoder; byte rate and block size keep
// their 16-bit mono values whatever channels and bits are passed.
std::vector<std::uint8_t> header(std::uint16_t format, std::uint16_t channels, std::uint32_t rate, std::uint16_t bits,
                                 std::uint32_t data_size) {
  std::vector<std::uint8_t> bytes = nalfor::audio::encode_mono16(static_cast<int>(rate), {});
  auto set16 = [&](size_t at, std::uint16_t v) {
    bytes[at] = v & 0xFF;
    bytes[at + 1] = v >> 8;
  };
  auto set32 = [&](size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = (v >> (8 * i)) & 0xFF;
  };
  set16(20, format);
  set16(22, channels);
  set16(34, bits);
  set32(40, data_size);
  return bytes;
}

}  // namespace

TEST(Wav, EncodesTheCanonicalHeaderAndReadsItBack) {
  std::vector<std::int16_t> samples = {0, 1, -1, 32767, -32768};
  auto bytes = nalfor::audio::encode_mono16(16000, samples);
  ASSERT_EQ(bytes.size(), 44u + 10u);
  EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 4), "RIFF");
  auto audio = nalfor::audio::parse_pcm16(bytes);
  EXPECT_EQ(audio.sample_rate, 16000);
  EXPECT_EQ(audio.channels, 1);
  EXPECT_EQ(audio.samples, samples);
}

TEST(Wav, RejectsWhatItCannotRead) {
  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
  };
  std::vector<std::uint8_t> not_riff(44, 'x');
  std::vector<std::uint8_t> truncated = header(1, 1, 16000, 16, 0);
  truncated.resize(30);
  // The huge size guards against wrap-around: 44 + 0xFFFFFFF0 in 32 bits gives 28, which would
  // seem to fit in the 44-byte file. 999 and 384001 lie one step outside the accepted rates.
  Case cases[] = {
      {"empty", {}},
      {"not RIFF", not_riff},
      {"truncated header", truncated},
      {"8-bit", header(1, 1, 16000, 8, 0)},
      {"24-bit", header(1, 1, 16000, 24, 0)},
      {"float", header(3, 1, 16000, 32, 0)},
      {"data longer than the file", header(1, 1, 16000, 16, 1000)},
      {"huge declared size", header(1, 1, 16000, 16, 0xFFFFFFF0u)},
      {"no channels", header(1, 0, 16000, 16, 0)},
      {"1 Hz", header(1, 1, 1, 16, 0)},
      {"999 Hz", header(1, 1, 999, 16, 0)},
      {"384001 Hz", header(1, 1, 384001, 16, 0)},
  };
  for (const Case& c : cases) {
    EXPECT_THROW(nalfor::audio::parse_pcm16(c.bytes), WavError) << c.what;
  }
}

TEST(Wav, SampleRatesAtTheEndsOfTheRangeAreRead) {
  for (std::uint32_t rate : {1000u, 8000u, 384000u}) {
    EXPECT_EQ(nalfor::audio::parse_pcm16(header(1, 1, rate, 16, 0)).sample_rate, static_cast<int>(rate)) << rate;
  }
  // Caught by hand because the message is compared too; without ADD_FAILURE, a parser that
  // accepted 1 Hz would pass unnoticed.
  try {
    nalfor::audio::parse_pcm16(header(1, 1, 1, 16, 0));
    ADD_FAILURE() << "1 Hz accepted";
  } catch (const WavError& error) {
    EXPECT_STREQ(error.what(), "unsupported sample rate of 1 Hz (accepted: 1000 to 384000 Hz)");
  }
}
