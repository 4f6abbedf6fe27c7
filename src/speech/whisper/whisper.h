#pragma once
// The Whisper engine's public face: load a CTranslate2-format model directory
// and transcribe 16 kHz mono audio. Everything else in this folder is internal.
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace nalfor::whisper {

// Every failure of the engine (a bad model directory, an unsupported compute
// type, bad audio) is this, with a message that names what is wrong.
class EngineError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The number form the weights are held and multiplied in.
enum class ComputeType { float32, int8 };

// "float32" or "int8", as the command line and the logs spell it.
std::string_view compute_type_name(ComputeType type);
// The compute type a name asks for: "int8" (or "int8_float32") and "float32";
// nullopt for "default" and "auto", which keep the model file's own form.
// Throws EngineError for any other name.
std::optional<ComputeType> parse_compute_type(std::string_view name);

struct LoadOptions {
  std::string device = "cpu";
  std::optional<ComputeType> compute_type = ComputeType::int8;  // nullopt: the model file's own form
  int threads = 0;                                              // 0: the engine's choice
};

// Voice-activity filtering: how speech spans are told from silence. The
// defaults are faster-whisper's.
struct VadOptions {
  float threshold = 0.5f;              // a frame this likely to be speech starts speech
  std::optional<float> neg_threshold;  // below this speech may end; nullopt: max(threshold - 0.15, 0.01)
  int min_speech_duration_ms = 0;      // shorter speech is dropped
  float max_speech_duration_s = std::numeric_limits<float>::infinity();  // longer speech is split
  int min_silence_duration_ms = 2000;                                    // shorter silences stay inside speech
  int speech_pad_ms = 400;                                               // audio kept on each side of speech
};

struct DecodeOptions {
  std::optional<std::string> language;  // nullopt: detect on the first window
  int beam_size = 5;
  int best_of = 5;
  float patience = 1.0f;
  float length_penalty = 1.0f;
  std::vector<float> temperatures = {0.0f, 0.2f, 0.4f, 0.6f, 0.8f, 1.0f};
  float compression_ratio_threshold = 2.4f;
  float log_prob_threshold = -1.0f;
  float no_speech_threshold = 0.6f;
  bool condition_on_previous_text = true;
  bool without_timestamps = false;
  bool vad_filter = true;  // decode only the speech; times stay on the input's time line
  VadOptions vad_parameters;
  unsigned seed = 0;
  int max_new_tokens = 0;  // per window; 0: as many as the text context allows
  // Text that stands before the previous text in the prompt (names, jargon,
  // spellings), in the first window and again after every prompt reset. Its
  // tokens are those of " " + the text without surrounding white space, as
  // faster-whisper's initial_prompt.
  std::optional<std::string> initial_prompt;
};

struct Segment {
  double start = 0.0;  // seconds on the input's time line
  double end = 0.0;
  std::string text;
  std::vector<int> tokens;
  double avg_logprob = 0.0;
  double no_speech_prob = 0.0;
};

// Where the time of one transcription went (wall clock).
struct Timing {
  double features_seconds = 0.0;
  double encoder_seconds = 0.0;
  double decoder_seconds = 0.0;
  int windows = 0;  // encoder runs
  int tokens = 0;   // generated tokens
  double vad_seconds = 0.0;
};

struct TranscriptionInfo {
  std::string language;
  double language_probability = 0.0;
  double duration = 0.0;  // seconds of input audio
  Timing timing;
  double duration_after_vad = 0.0;  // seconds decoded (the input's duration without filtering)
};

struct Transcription {
  TranscriptionInfo info;
  std::vector<Segment> segments;  // in time order
};

class Model {
 public:
  virtual ~Model() = default;

  // Transcribes 16 kHz mono samples in [-1, 1]. on_segment, when given, sees
  // each segment as soon as it is decoded.
  virtual Transcription transcribe(std::span<const float> samples, const DecodeOptions& options,
                                   const std::function<void(const Segment&)>& on_segment = {}) = 0;

  virtual bool is_multilingual() const = 0;
};

// Loads the model in dir. Throws EngineError naming the file and the defect.
std::unique_ptr<Model> load_model(const std::filesystem::path& dir, const LoadOptions& options);

}  // namespace nalfor::whisper
