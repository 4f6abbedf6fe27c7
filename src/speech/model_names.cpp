#include "speech/model_names.h"

#include "base/utf8.h"

namespace nalfor::speech {

std::string resolve_model_name(std::optional<std::string_view> value, const storage::Machine& machine) {
  if (!storage::is_auto(value)) return std::string(base::trim(*value));
  try {
    return storage::resolve_model(storage::AUTO_MODEL, machine);
  } catch (...) {
    return "tiny";
  }
}

std::string resolve_model_name(std::optional<std::string_view> value) {
  return resolve_model_name(value, storage::system_machine());
}

std::optional<std::string> known_model_name(std::string_view name) {
  std::string key = base::ascii_lower(base::trim(name));
  constexpr std::string_view prefix = "ggml-";
  constexpr std::string_view suffix = ".bin";
  if (key.ends_with(suffix)) {
    key.resize(key.size() - suffix.size());
    // The prefix goes only together with the suffix: "ggml-x.bin", never "ggml-x".
    if (key.starts_with(prefix)) key.erase(0, prefix.size());
  }
  for (const auto& [alias, canonical] : MODEL_ALIASES) {
    if (key == alias) return std::string(canonical);
  }
  return std::nullopt;
}

std::string to_engine_model_name(std::optional<std::string_view> name) {
  if (!name) return "tiny";
  return known_model_name(*name).value_or("tiny");
}

}  // namespace nalfor::speech
