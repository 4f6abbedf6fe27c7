#pragma once
// The one audio format that recordings, the transcriber and the engine share.

namespace nalfor::base {

// Samples per second of every recording and of everything given to the engine.
inline constexpr int SAMPLE_RATE = 16000;

}  // namespace nalfor::base
