// The engine's model object: the weights, one thread pool, the encoder and
// decoder with their buffers, the tokenizer and the configuration.
#include <algorithm>
#include <chrono>
#include <mutex>

#include "speech/whisper/decoding/tokenizer.h"
#include "speech/whisper/decoding/window_loop.h"
#include "speech/whisper/features/log_mel.h"
#include "speech/whisper/layers/decoder.h"
#include "speech/whisper/layers/encoder.h"
#include "speech/whisper/model_files/model_bin.h"
#include "speech/whisper/model_files/model_config.h"
#include "speech/whisper/model_files/weights.h"
#include "speech/whisper/ops/thread_pool.h"
#include "speech/whisper/vad/speech_filter.h"
#include "speech/whisper/whisper.h"
#include "speech/whisper/whisper_internal.h"

namespace nalfor::whisper {

namespace {

// hardware_concurrency may return 0 when the count is unknown, which is taken as 4. Otherwise 2
// stays 2 and 16 becomes 4.
int default_threads() {
  unsigned hc = std::thread::hardware_concurrency();
  return static_cast<int>(std::clamp(hc == 0 ? 4u : hc, 1u, 4u));
}

// One object serves both the public and the internal interface. Encoder, decoder and window buffer
// are shared by all its transcriptions, so the mutex lets only one decode at a time.
class WhisperModel final : public Model, public ModelInternals {
 public:
  WhisperModel(const std::filesystem::path& dir, const LoadOptions& options)
      : config_(read_model_config(dir)),
        tokenizer_(read_vocabulary(dir), (dir / "vocabulary").string()),
        pool_(options.threads > 0 ? options.threads : default_threads()),
        weights_(load_weights(dir, compute_type(dir, options.compute_type), pool_)),
        encoder_(weights_, pool_),
        decoder_(weights_, pool_) {
    // The model directory's files are checked against each other at load time, so a mismatch is
    // reported with the file's name before any decoding. A missing feature_size is accepted.
    if (config_.feature_size && *config_.feature_size != weights_.dims.n_mels) {
      throw EngineError((dir / "preprocessor_config.json").string() + ": feature_size " +
                        std::to_string(*config_.feature_size) + " does not match the model's " +
                        std::to_string(weights_.dims.n_mels) + " mel inputs");
    }
    if (tokenizer_.size() != weights_.dims.vocab) {
      throw EngineError((dir / "vocabulary.json").string() + ": " + std::to_string(tokenizer_.size()) +
                        " tokens, but the model has " + std::to_string(weights_.dims.vocab));
    }
    for (int id : config_.lang_ids) {
      if (id < 0 || id >= weights_.dims.vocab) {
        throw EngineError((dir / "config.json").string() + ": language id " + std::to_string(id) +
                          " is outside the vocabulary");
      }
    }
    // Allocated once at full window size and lent to run_windows on each run, under the lock.
    window_.assign(static_cast<std::size_t>(weights_.dims.n_mels) * WINDOW_FRAMES, 0.0f);
  }

  Transcription transcribe(std::span<const float> samples, const DecodeOptions& options,
                           const std::function<void(const Segment&)>& on_segment) override {
    return run(samples, options, on_segment, nullptr);
  }

  bool is_multilingual() const override { return tokenizer_.multilingual(); }

  Transcription run(std::span<const float> samples, const DecodeOptions& options,
                    const std::function<void(const Segment&)>& on_segment, LoopTrace* trace) override {
    // This branch must not hold the mutex: decode calls run again, which locks it, and a
    // std::mutex can't be locked twice by one thread. The options handed to decode need vad_filter
    // off, or run would enter this branch again.
    if (options.vad_filter) {
      auto decode = [&](std::span<const float> speech, const DecodeOptions& o, const vad::SegmentCallback& cb) {
        return run(speech, o, cb, trace);
      };
      return vad::transcribe_speech(samples, options, on_segment, decode, is_multilingual() ? "" : "en");
    }
    std::lock_guard<std::mutex> lock(mutex_);  // one transcription at a time per model
    // The clock starts after the lock is held, so waiting for another transcription isn't counted
    // as feature time.
    const auto t0 = std::chrono::steady_clock::now();
    LogMel mel = compute_log_mel(samples, weights_.dims.n_mels);
    const double features = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    Transcription t = run_windows({encoder_, decoder_, tokenizer_, config_, window_}, mel, options, on_segment, trace);
    t.info.timing.features_seconds = features;
    // Nothing was filtered out of the samples this call received, so both durations agree.
    t.info.duration_after_vad = t.info.duration;
    return t;
  }

  const WhisperWeights& weights() const override { return weights_; }
  const Tokenizer& tokenizer() const override { return tokenizer_; }
  // The encoder and decoder are handed out without the lock, so a caller must not use them while a
  // transcription runs on the same model.
  Encoder& encoder() override { return encoder_; }
  Decoder& decoder() override { return decoder_; }
  int threads() const override { return pool_.size(); }

 private:
  // No compute type asked for keeps the file's own form: int8 for a quantized file.
  static ComputeType compute_type(const std::filesystem::path& dir, std::optional<ComputeType> requested) {
    // An explicit request wins without opening the file. Otherwise one feed-forward weight of the
    // first encoder layer decides for the whole model; if it is absent, the answer is float32.
    if (requested) return *requested;
    const ModelBin bin = read_model_bin(dir / "model.bin", true);
    const RawVariable* v = bin.find("encoder/layer_0/ffn/linear_0/weight");
    return v && v->dtype == DType::INT8 ? ComputeType::int8 : ComputeType::float32;
  }

  static WhisperWeights load_weights(const std::filesystem::path& dir, ComputeType compute, ThreadPool& pool) {
    // Read lazily: tensors come from the file one at a time as they are converted.
    ModelBin bin = read_model_bin(dir / "model.bin", true);
    // The lazy reader is destroyed on return, so the built weights must not depend on it.
    return build_weights(bin, compute, &pool);
  }

  // Members are initialised in this order, whatever the constructor's list says. The pool must
  // come before the weights, which are built with it, and both before the encoder and decoder,
  // which are constructed from them.
  std::mutex mutex_;
  ModelConfig config_;
  Tokenizer tokenizer_;
  ThreadPool pool_;
  WhisperWeights weights_;
  Encoder encoder_;
  Decoder decoder_;
  std::vector<float> window_;
};

}  // namespace

std::string_view compute_type_name(ComputeType type) { return type == ComputeType::int8 ? "int8" : "float32"; }

// Names must match exactly, including case: "INT8" throws.
std::optional<ComputeType> parse_compute_type(std::string_view name) {
  if (name == "int8" || name == "int8_float32") return ComputeType::int8;
  if (name == "float32") return ComputeType::float32;
  if (name == "default" || name == "auto") return std::nullopt;
  throw EngineError("unsupported compute type '" + std::string(name) +
                    "' (this engine computes in \"int8\" or \"float32\")");
}

std::unique_ptr<ModelInternals> load_model_internal(const std::filesystem::path& dir, const LoadOptions& options) {
  if (options.device != "cpu") throw EngineError("unsupported device '" + options.device + "' (only \"cpu\")");
  std::error_code ec;
  // The error_code overload returns false when the path can't be examined, so that case also ends
  // in an EngineError rather than a filesystem_error.
  if (!std::filesystem::is_directory(dir, ec)) throw EngineError(dir.string() + ": missing model directory");
  return std::make_unique<WhisperModel>(dir, options);
}

std::unique_ptr<Model> load_model(const std::filesystem::path& dir, const LoadOptions& options) {
  auto m = load_model_internal(dir, options);
  // Model and ModelInternals are unrelated bases, so only a dynamic_cast can cross between them.
  // It succeeds because the object is a WhisperModel, and ownership passes to the new pointer;
  // both bases have virtual destructors.
  return std::unique_ptr<Model>(dynamic_cast<Model*>(m.release()));
}

}  // namespace nalfor::whisper
