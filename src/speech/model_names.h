#pragma once
// Model names: the transcriber's view of the "model" setting, and the mapping
// of every accepted spelling onto the size names the Whisper engine loads.
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "storage/model_choice.h"

namespace nalfor::speech {

// Accepted name (lower case, without file-name decorations) -> canonical name.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 15> MODEL_ALIASES{{
    {"tiny", "tiny"},
    {"tiny.en", "tiny.en"},
    {"base", "base"},
    {"base.en", "base.en"},
    {"small", "small"},
    {"small.en", "small.en"},
    {"medium", "medium"},
    {"medium.en", "medium.en"},
    {"large", "large-v3"},
    {"large-v1", "large-v1"},
    {"large-v2", "large-v2"},
    {"large-v3", "large-v3"},
    {"large-v3-turbo", "large-v3-turbo"},
    {"turbo", "large-v3-turbo"},
    {"large-v3-turbo-q5_0", "large-v3-turbo"},
}};

// The model for a "model" setting value: as storage::resolve_model, but
// "tiny" whenever the automatic choice fails.
std::string resolve_model_name(std::optional<std::string_view> value);
std::string resolve_model_name(std::optional<std::string_view> value, const storage::Machine& machine);

// The canonical name of a model name in any accepted spelling: any case,
// "ggml-"...".bin" or a lone ".bin" around it; nullopt for an unknown name.
std::optional<std::string> known_model_name(std::string_view name);

// One of the twelve canonical names for any model name, as known_model_name;
// "tiny" for anything unknown or missing.
std::string to_engine_model_name(std::optional<std::string_view> name);

}  // namespace nalfor::speech
