/*
 * Reads the optional JSON settings and the required vocabulary from a model directory. Missing
 * settings files or keys leave the defaults in place, whereas content of the wrong type raises an
 * error that names the file. The vocabulary is taken from JSON if that file exists and from plain
 * text otherwise, with each entry's position serving as its token id. The two entry points share
 * no state and can be called in either order.
 */
#include "speech/whisper/model_files/model_config.h"

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "speech/whisper/whisper.h"

namespace nalfor::whisper {

namespace {

[[noreturn]] void fail(const std::filesystem::path& path, const std::string& what) {
  throw EngineError(path.string() + ": " + what);
}

// Binary mode keeps '\r' characters on every platform, so read_vocabulary can decide about line
// ends itself. An empty file gives an empty string.
std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) fail(path, "cannot open the file");
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Only the parser's exceptions are reworded here; the error slurp raises for an unopenable file
// passes through as it is.
nlohmann::json parse_json(const std::filesystem::path& path) {
  try {
    return nlohmann::json::parse(slurp(path));
  } catch (const nlohmann::json::exception& e) {
    fail(path, std::string("not valid JSON (") + e.what() + ")");
  }
}

// A missing key, a null and an empty list all give an empty result, so callers cannot tell them
// apart. Numbers written as 2.0 are refused, since they are not integers in the parsed JSON.
std::vector<int> id_list(const std::filesystem::path& path, const nlohmann::json& j, const char* key) {
  std::vector<int> out;
  // contains() must come first, because indexing a const JSON object with an absent key is
  // undefined.
  if (!j.contains(key) || j[key].is_null()) return out;
  if (!j[key].is_array()) fail(path, std::string("'") + key + "' is not a list of token ids");
  for (const auto& v : j[key]) {
    if (!v.is_number_integer()) fail(path, std::string("'") + key + "' is not a list of token ids");
    out.push_back(v.get<int>());
  }
  return out;
}

}  // namespace

ModelConfig read_model_config(const std::filesystem::path& dir) {
  ModelConfig cfg;
  std::error_code ec;
  const auto config = dir / "config.json";
  // With the error code overload, a path whose status cannot be determined counts as absent
  // instead of throwing.
  if (std::filesystem::exists(config, ec)) {
    auto j = parse_json(config);
    if (!j.is_object()) fail(config, "not a JSON object");
    cfg.suppress_ids = id_list(config, j, "suppress_ids");
    cfg.suppress_ids_begin = id_list(config, j, "suppress_ids_begin");
    cfg.lang_ids = id_list(config, j, "lang_ids");
  }
  const auto pre = dir / "preprocessor_config.json";
  if (std::filesystem::exists(pre, ec)) {
    auto j = parse_json(pre);
    if (!j.is_object()) fail(pre, "not a JSON object");
    if (j.contains("feature_size")) {
      // Unlike in the id lists, a null is an error here.
      if (!j["feature_size"].is_number_integer()) fail(pre, "'feature_size' is not an integer");
      cfg.feature_size = j["feature_size"].get<int>();
    }
    // Compared as a double so that 16000 and 16000.0 both pass. An absent or non-numeric rate is
    // ignored.
    if (j.contains("sampling_rate") && j["sampling_rate"].is_number() && j["sampling_rate"].get<double>() != 16000.0) {
      fail(pre, "only a sampling rate of 16000 Hz is supported");
    }
  }
  return cfg;
}

std::vector<std::string> read_vocabulary(const std::filesystem::path& dir) {
  std::error_code ec;
  const auto js = dir / "vocabulary.json";
  const auto txt = dir / "vocabulary.txt";
  std::vector<std::string> vocab;
  if (std::filesystem::exists(js, ec)) {
    auto j = parse_json(js);
    if (!j.is_array()) fail(js, "not a JSON list of token strings");
    vocab.reserve(j.size());
    for (const auto& v : j) {
      if (!v.is_string()) fail(js, "not a JSON list of token strings");
      vocab.push_back(v.get<std::string>());
    }
  } else if (std::filesystem::exists(txt, ec)) {
    std::string text = slurp(txt);
    std::size_t start = 0;
    // Blank lines are kept as empty tokens, since dropping one would shift all later ids. A final
    // newline adds no token: "a\n\nb\n" gives "a", "" and "b".
    while (start < text.size()) {
      std::size_t nl = text.find('\n', start);
      if (nl == std::string::npos) nl = text.size();
      vocab.push_back(text.substr(start, nl - start));
      start = nl + 1;
    }
    // A trailing '\r' is a line end only when every line has one.
    bool all_cr = !vocab.empty();
    for (const auto& t : vocab) all_cr = all_cr && !t.empty() && t.back() == '\r';
    if (all_cr)
      for (auto& t : vocab) t.pop_back();
  } else {
    fail(dir / "vocabulary.json", "missing file (nor is there a vocabulary.txt)");
  }
  // Also catches a JSON file holding an empty list, and names whichever file was read.
  if (vocab.empty()) fail(std::filesystem::exists(js, ec) ? js : txt, "the vocabulary is empty");
  return vocab;
}

}  // namespace nalfor::whisper
