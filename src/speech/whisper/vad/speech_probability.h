#pragma once
// A speech probability for every 32 ms frame of 16 kHz audio, from band
// energies and voicing measured against an adaptive noise floor. The frame is the
// step of the span logic (speech_spans.h).
#include <span>
#include <vector>

namespace nalfor::whisper::vad {

inline constexpr int FRAME_SAMPLES = 512;  // 32 ms at 16 kHz

// What the detector measured in one frame (for tuning and tests).
struct FrameFeatures {
  float snr_db = 0.0f;       // mean excess of the speech bands over their noise floor
  float harmonicity = 0.0f;  // 0..1: periodicity at voice pitch of what stands above the floor
  float raw = 0.0f;          // probability before hangover
};

// One value in [0, 1] per FRAME_SAMPLES of input; the last partial frame is
// zero-padded. `features`, when given, receives what each frame measured.
std::vector<float> speech_probabilities(std::span<const float> samples, std::vector<FrameFeatures>* features = nullptr);

}  // namespace nalfor::whisper::vad
