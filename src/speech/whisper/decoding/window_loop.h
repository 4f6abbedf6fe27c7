#pragma once
// The per-30 s-window loop: language detection on the first window, prompts
// with the initial prompt and the previous text, generation, segments cut at
// timestamp tokens, and the seek that moves to the next window.
#include <functional>
#include <vector>

#include "speech/whisper/decoding/tokenizer.h"
#include "speech/whisper/features/log_mel.h"
#include "speech/whisper/model_files/model_config.h"
#include "speech/whisper/whisper.h"

namespace nalfor::whisper {

class Encoder;
class Decoder;

struct WindowTrace {
  int seek = 0;
  std::vector<int> prompt;
  std::vector<int> tokens;          // of the result kept
  float temperature = 0.0f;         // that counts for the prompt reset
  std::vector<float> temperatures;  // every one tried
  double avg_logprob = 0.0;
  double no_speech_prob = 0.0;
  bool skipped = false;  // as silence
};

struct LoopTrace {
  std::vector<WindowTrace> windows;
  std::vector<float> first_logits;  // first step of the first window
};

struct LoopParts {
  Encoder& encoder;
  Decoder& decoder;
  const Tokenizer& tokenizer;
  const ModelConfig& config;
  std::vector<float>& window_buffer;  // [n_mels, 3000]
};

Transcription run_windows(LoopParts parts, const LogMel& mel, const DecodeOptions& options,
                          const std::function<void(const Segment&)>& on_segment, LoopTrace* trace);

}  // namespace nalfor::whisper
