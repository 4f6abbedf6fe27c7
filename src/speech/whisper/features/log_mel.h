#pragma once
// Log-mel features of 16 kHz audio, computed the way faster-whisper does: once
// for the whole input, 400-point periodic Hann STFT with hop 160 over reflect
// padding, Slaney mel filters, log10, the global (max - 8) floor, (x + 4) / 4.
#include <cstdint>
#include <span>
#include <vector>
#include "base/audio_format.h"

namespace nalfor::whisper {

inline constexpr int SAMPLE_RATE = base::SAMPLE_RATE;
inline constexpr int N_FFT = 400;
inline constexpr int HOP_LENGTH = 160;
inline constexpr int WINDOW_FRAMES = 3000;  // 30 s

struct LogMel {
  int n_mels = 0;
  int frames = 0;             // samples / 160 + 1
  std::vector<float> values;  // [n_mels, frames]

  // Frames that hold audio: the last frame only covers the appended padding.
  int content_frames() const { return frames > 0 ? frames - 1 : 0; }

  // Columns [start, start + count) zero-padded to WINDOW_FRAMES, [n_mels, 3000].
  void window(int start, int count, float* out) const;
};

// The [n_mels, 201] Slaney filterbank, area-normalised.
std::vector<double> mel_filters(int n_mels);

LogMel compute_log_mel(std::span<const float> samples, int n_mels);

}  // namespace nalfor::whisper
