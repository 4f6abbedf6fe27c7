#include "speech/transcriber.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "audio/engine_input.h"
#include "audio/wav.h"
#include "speech/model_download.h"
#include "speech/model_names.h"
#include "storage/paths.h"
#include "base/audio_format.h"
#include "base/utf8.h"

namespace nalfor::speech {
namespace {

using base::SAMPLE_RATE;

// The cache outlives every thread that may still use it at exit, so it is
// never destroyed.
struct Cache {
  std::mutex load_lock;  // held for a whole load
  std::mutex map_lock;   // held briefly around the map itself
  std::map<std::string, ModelPtr> models;
};

Cache& cache() {
  static Cache* instance = new Cache;
  return *instance;
}

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return out;
}

// Length in bytes of the white-space character (Unicode's definition) at i, or 0.
size_t space_at(std::string_view s, size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0d) || (c >= 0x1c && c <= 0x1f)) return 1;
  auto byte = [&](size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u; };
  if (c == 0xc2 && (byte(1) == 0x85 || byte(1) == 0xa0)) return 2;  // U+0085, U+00A0
  if (c == 0xe1 && byte(1) == 0x9a && byte(2) == 0x80) return 3;    // U+1680
  if (c == 0xe2 && byte(1) == 0x80) {                               // U+2000..200A, U+2028, U+2029, U+202F
    unsigned b2 = byte(2);
    if ((b2 >= 0x80 && b2 <= 0x8a) || b2 == 0xa8 || b2 == 0xa9 || b2 == 0xaf) return 3;
  }
  if (c == 0xe2 && byte(1) == 0x81 && byte(2) == 0x9f) return 3;  // U+205F
  if (c == 0xe3 && byte(1) == 0x80 && byte(2) == 0x80) return 3;  // U+3000
  return 0;
}

std::string trim(std::string_view s) {
  size_t b = 0;
  while (b < s.size()) {
    size_t n = space_at(s, b);
    if (!n) break;
    b += n;
  }
  // Scan forward so multi-byte spaces at the end are found too.
  size_t e = b, i = b;
  while (i < s.size()) {
    size_t n = space_at(s, i);
    if (n) {
      i += n;
    } else {
      ++i;
      e = i;
    }
  }
  return std::string(s.substr(b, e - b));
}

// Removes every open...close group with no line break inside, left to right.
std::string remove_groups(std::string_view s, char open, char close) {
  const char stops[] = {close, '\n', '\r'};
  std::string out;
  size_t i = 0;
  // Openers before this point meet a line break or the end first: no group.
  // Remembering it keeps a long run of unmatched openers linear.
  size_t no_group_before = 0;
  while (i < s.size()) {
    if (s[i] == open && i >= no_group_before) {
      size_t j = s.find_first_of(std::string_view(stops, 3), i + 1);
      if (j != std::string_view::npos && s[j] == close) {
        i = j + 1;
        continue;
      }
      no_group_before = j == std::string_view::npos ? s.size() : j;
    }
    out += s[i++];
  }
  return out;
}

}  // namespace

std::string clean_text(std::string_view text) {
  std::string s = trim(text);
  s = remove_groups(s, '[', ']');
  s = remove_groups(s, '(', ')');
  std::string collapsed;
  bool in_space = false;
  for (size_t i = 0; i < s.size();) {
    size_t n = space_at(s, i);
    if (n) {
      if (!in_space) collapsed += ' ';
      in_space = true;
      i += n;
    } else {
      collapsed += s[i++];
      in_space = false;
    }
  }
  return trim(collapsed);
}

std::string transcribe(const std::filesystem::path& wav_path, const std::optional<std::string>& language, int threads,
                       const std::optional<std::string>& model, const std::optional<std::string>& engine,
                       const std::optional<std::string>& vocabulary) {
  std::string resolved = resolve_model_name(model);
  std::string normalised = lower(engine && !engine->empty() ? *engine : std::string(ENGINE));
  std::replace(normalised.begin(), normalised.end(), '-', '_');
  if (!normalised.empty() && normalised != "auto" && normalised != ENGINE)
    throw TranscriberError("Unsupported transcription engine on Windows: " + engine.value_or(""));
  return transcribe_with_engine(wav_path, language, resolved, threads, vocabulary);
}

std::string transcribe_with_engine(const std::filesystem::path& wav_path, const std::optional<std::string>& language,
                                   const std::string& model, int threads,
                                   const std::optional<std::string>& vocabulary) {
  // The engine is linked into the program, so it is always available here.
  std::string name = to_engine_model_name(model);
  ModelPtr loaded = get_cached_model(name, load_engine_model, threads);

  whisper::DecodeOptions options;
  if (language && !language->empty() && lower(*language) != "auto") options.language = *language;
  options.vad_filter = true;
  if (vocabulary && !base::trim(*vocabulary).empty()) options.initial_prompt = *vocabulary;

  audio::Pcm16 audio = audio::read_pcm16(wav_path);
  std::vector<float> samples = audio::to_engine_input(audio);
  whisper::Transcription result = loaded->transcribe(samples, options);

  std::string joined;
  for (const auto& segment : result.segments) {
    std::string piece = trim(segment.text);
    if (piece.empty()) continue;
    if (!joined.empty()) joined += ' ';
    joined += piece;
  }
  return clean_text(joined);
}

ModelPtr get_cached_model(const std::string& name, const ModelFactory& factory, int threads) {
  Cache& c = cache();
  auto cached = [&]() -> ModelPtr {
    std::lock_guard map(c.map_lock);
    auto it = c.models.find(name);
    return it != c.models.end() ? it->second : nullptr;
  };
  // A loaded model never waits behind another model's load.
  if (ModelPtr model = cached()) return model;
  std::lock_guard load(c.load_lock);
  if (ModelPtr model = cached()) return model;
  const ModelFactory& loader = factory ? factory : ModelFactory(load_engine_model);
  ModelPtr model;
  try {
    model = load_int8_or_float32([&](whisper::ComputeType compute_type) {
      ModelPtr loaded = loader(ModelRequest{name, "cpu", compute_type, std::max(1, threads), storage::MODELS_DIR()});
      if (!loaded) throw TranscriberError("the loader returned no model");
      return loaded;
    });
  } catch (const std::exception& e) {
    throw TranscriberError("Unable to load model '" + name + "': " + e.what());
  }
  std::lock_guard map(c.map_lock);
  c.models.emplace(name, model);
  return model;
}

void release_models_except(const std::string& name) {
  Cache& c = cache();
  std::lock_guard map(c.map_lock);
  std::erase_if(c.models, [&](const auto& entry) { return entry.first != name; });
}

bool is_model_loaded(const std::optional<std::string>& name) {
  std::string canonical = to_engine_model_name(name);
  Cache& c = cache();
  std::lock_guard map(c.map_lock);
  return c.models.count(canonical) > 0;
}

ModelPtr load_engine_model(const ModelRequest& request) {
  std::filesystem::path dir = ensure_model(request.name, request.download_root);
  whisper::LoadOptions options;
  options.device = request.device;
  options.compute_type = request.compute_type;
  options.threads = request.threads;
  return ModelPtr(whisper::load_model(dir, options));
}

}  // namespace nalfor::speech
