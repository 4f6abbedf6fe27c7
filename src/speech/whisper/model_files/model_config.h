#pragma once
// The small files beside model.bin: config.json, preprocessor_config.json and
// the vocabulary (vocabulary.json, or vocabulary.txt in older conversions).
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace nalfor::whisper {

struct ModelConfig {
  std::vector<int> suppress_ids;        // used when the caller asks for the model's list
  std::vector<int> suppress_ids_begin;  // suppressed at the first generated step
  std::vector<int> lang_ids;            // language tokens for detection
  std::optional<int> feature_size;      // mel count from preprocessor_config.json
};

// Both JSON files are optional; a present but unreadable one is an EngineError.
ModelConfig read_model_config(const std::filesystem::path& dir);

// Token strings indexed by id. Throws EngineError when neither file exists or
// the one found is malformed.
std::vector<std::string> read_vocabulary(const std::filesystem::path& dir);

}  // namespace nalfor::whisper
