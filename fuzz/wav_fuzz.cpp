// The 16-bit PCM WAV reader (test input, the transcriber, the command-line
// transcriber): any bytes give audio or a WavError, never more samples than bytes.
#include <span>

#include "audio/engine_input.h"
#include "audio/wav.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace nalfor;
  try {
    const audio::Pcm16 audio = audio::parse_pcm16(std::span<const std::uint8_t>(data, size));
    fuzz::require(audio.channels > 0 && audio.sample_rate > 0, "parsed audio has channels and a rate");
    fuzz::require(audio.samples.size() * 2 <= size, "no more samples than the file's bytes hold");
    fuzz::require(audio::mix_down(audio).size() == audio.frames(), "one mono sample per frame");
    const std::vector<float> input = audio::to_engine_input(audio);
    for (float s : input) fuzz::require(s >= -1.0f && s < 1.0f, "the engine's samples lie in [-1, 1)");
  } catch (const audio::WavError&) {
  }
  return 0;
}
