#pragma once
// Audio for the engine: 16-bit PCM at any rate and channel count, mixed down to
// mono and converted to 16 kHz with the recorder's sample-rate conversion. The
// transcriber and the command-line tool both read their files through it.
#include <cstdint>
#include <filesystem>
#include <vector>

#include "audio/wav.h"

namespace nalfor::audio {

// The average of each frame's channels (truncated toward zero).
std::vector<std::int16_t> mix_down(const Pcm16& audio);

// 16 kHz mono samples in [-1, 1). Throws WavError for anything but a
// 16-bit PCM WAV file.
std::vector<float> to_engine_input(const Pcm16& audio);
std::vector<float> read_audio(const std::filesystem::path& path);

}  // namespace nalfor::audio
