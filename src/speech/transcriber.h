#pragma once
// One recorded WAV file to plain text with the Whisper engine. Each model is
// loaded once per process into a shared cache; a caller that asks for a model
// while another thread is loading it waits and then gets the same object.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "speech/whisper/whisper.h"
#include "storage/settings.h"

namespace nalfor::speech {

// The CTranslate2 Whisper engine: the default of the "engine" setting.
inline constexpr std::string_view ENGINE = storage::ENGINE_IDENTIFIER;

// Every failure of transcribe() that is not the engine's own.
class TranscriberError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What a model loader is asked for.
struct ModelRequest {
  std::string name;    // canonical size name
  std::string device;  // "cpu"
  whisper::ComputeType compute_type = whisper::ComputeType::int8;
  int threads = 1;
  std::filesystem::path download_root;  // MODELS_DIR: where files are looked for and fetched into
};

using ModelPtr = std::shared_ptr<whisper::Model>;

// int8 first, float32 when int8 can't be had: how the tray and
// nalfor-transcribe both load a model. load(compute_type) returns the model or
// throws; when both fail, the float32 attempt's error goes on.
template <class Load>
auto load_int8_or_float32(Load&& load) -> decltype(load(whisper::ComputeType::int8)) {
  try {
    return load(whisper::ComputeType::int8);
  } catch (const std::exception&) {
    return load(whisper::ComputeType::float32);
  }
}
using ModelFactory = std::function<ModelPtr(const ModelRequest&)>;

// Transcribes a 16-bit PCM WAV file. language: empty or "auto" detects it;
// model: the "model" setting; engine: the "engine" setting; vocabulary: the
// "vocabulary" setting (names, jargon, spellings given to the model as its
// initial prompt; missing or blank: none). Throws on failure.
std::string transcribe(const std::filesystem::path& wav_path, const std::optional<std::string>& language = "en",
                       int threads = 4, const std::optional<std::string>& model = "auto",
                       const std::optional<std::string>& engine = std::string(ENGINE),
                       const std::optional<std::string>& vocabulary = std::nullopt);

// The cached model of a canonical name, or a fresh load through factory (the
// engine's own loader when empty): "int8" first, then "float32". The cache
// lock is held for the whole load. Throws TranscriberError
// "Unable to load model '{name}': {error}" when both fail.
ModelPtr get_cached_model(const std::string& name, const ModelFactory& factory = {}, int threads = 4);

// Drops every cached model but the named one (a canonical name); a model in use
// lives on until its user lets go of it.
void release_models_except(const std::string& name);

// Whether the model (any accepted name) is loaded; never waits for a load.
bool is_model_loaded(const std::optional<std::string>& name);

std::string transcribe_with_engine(const std::filesystem::path& wav_path, const std::optional<std::string>& language,
                                   const std::string& model, int threads,
                                   const std::optional<std::string>& vocabulary = std::nullopt);

// The engine's loader: the model's files under download_root/<name>, fetched
// first when any is missing, then loaded.
ModelPtr load_engine_model(const ModelRequest& request);

// Annotations in [brackets] and (parentheses) removed, white space collapsed.
std::string clean_text(std::string_view text);

}  // namespace nalfor::speech
