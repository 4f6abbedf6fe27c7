#include "speech/model_names_stub.h"

#include <algorithm>
#include <cctype>
#include <map>

namespace nalfor::names_stub {
namespace {

std::string trim(std::string_view s) {
  auto b = s.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(" \t\r\n\f\v");
  return std::string(s.substr(b, e - b + 1));
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return s;
}

}  // namespace

std::string resolve_model(std::optional<std::string_view> value) {
  std::string v = trim(value && !value->empty() ? *value : "auto");
  return lower(v) == "auto" ? "tiny" : v;
}

std::string resolve_model_name(std::optional<std::string_view> value) { return resolve_model(value); }

std::string to_engine_model_name(std::optional<std::string_view> value) {
  static const std::map<std::string, std::string> aliases = {
      {"tiny", "tiny"},       {"tiny.en", "tiny.en"},       {"base", "base"},         {"base.en", "base.en"},
      {"small", "small"},     {"small.en", "small.en"},     {"medium", "medium"},     {"medium.en", "medium.en"},
      {"large", "large-v3"},  {"large-v1", "large-v1"},     {"large-v2", "large-v2"}, {"large-v3", "large-v3"},
      {"large-v3-turbo", "large-v3-turbo"}, {"turbo", "large-v3-turbo"}, {"large-v3-turbo-q5_0", "large-v3-turbo"}};
  std::string v = lower(trim(value && !value->empty() ? *value : "tiny"));
  auto ends = [&](std::string_view s) { return v.size() >= s.size() && v.compare(v.size() - s.size(), s.size(), s) == 0; };
  if (v.rfind("ggml-", 0) == 0 && ends(".bin")) {
    v = v.size() >= 9 ? v.substr(5, v.size() - 9) : std::string();
  } else if (ends(".bin")) {
    v = v.substr(0, v.size() - 4);
  }
  auto it = aliases.find(v);
  return it == aliases.end() ? "tiny" : it->second;
}

int approx_size_mb(std::string_view name) {
  static const std::map<std::string, int, std::less<>> sizes = {
      {"tiny", 75},      {"tiny.en", 75},     {"base", 145},      {"base.en", 145},
      {"small", 485},    {"small.en", 485},   {"medium", 1530},   {"medium.en", 1530},
      {"large-v1", 3090}, {"large-v2", 3090}, {"large-v3", 3090}, {"large-v3-turbo", 1620}};
  auto it = sizes.find(name);
  return it == sizes.end() ? 0 : it->second;
}

}  // namespace nalfor::names_stub
