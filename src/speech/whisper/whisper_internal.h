#pragma once
// The engine's insides, for its tests, benchmarks and the command-line tool.
#include <filesystem>
#include <functional>
#include <memory>
#include <span>

#include "speech/whisper/whisper.h"

namespace nalfor::whisper {

struct WhisperWeights;
class Tokenizer;
class Encoder;
class Decoder;
struct LoopTrace;

class ModelInternals {
 public:
  virtual ~ModelInternals() = default;
  // transcribe() with a record of each window's prompt and tokens.
  virtual Transcription run(std::span<const float> samples, const DecodeOptions& options,
                            const std::function<void(const Segment&)>& on_segment, LoopTrace* trace) = 0;
  virtual const WhisperWeights& weights() const = 0;
  virtual const Tokenizer& tokenizer() const = 0;
  virtual Encoder& encoder() = 0;
  virtual Decoder& decoder() = 0;
  virtual int threads() const = 0;
};

// The loaded model seen from inside; the object is also a Model.
std::unique_ptr<ModelInternals> load_model_internal(const std::filesystem::path& dir, const LoadOptions& options);

inline Model& as_model(ModelInternals& m) { return dynamic_cast<Model&>(m); }

}  // namespace nalfor::whisper
