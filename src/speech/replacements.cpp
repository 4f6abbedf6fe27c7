#include "speech/replacements.h"

#include <algorithm>

#include "base/log.h"
#include "base/utf8.h"

namespace nalfor::speech {

namespace {

std::u32string lower_code_points(std::string_view text) {
  std::u32string cps = base::decode_utf8(text);
  for (char32_t& c : cps) c = base::to_lower(c);
  return cps;
}

std::string apply_one(std::string_view text, const ReplacementRule& rule) {
  const std::u32string original = base::decode_utf8(text);
  std::u32string lower = original;
  for (char32_t& c : lower) c = base::to_lower(c);
  const std::u32string from = lower_code_points(rule.from);
  const std::u32string to = base::decode_utf8(rule.to);
  // The word test applies only at an edge of "from" that is itself a word
  // character, so that rules for punctuation ("C++", "...") still match.
  const bool word_start = base::is_word_character(from.front());
  const bool word_end = base::is_word_character(from.back());
  std::u32string out;
  std::size_t i = 0;
  while (i < original.size()) {
    const bool fits = original.size() - i >= from.size() &&
                      std::equal(from.begin(), from.end(), lower.begin() + static_cast<std::ptrdiff_t>(i));
    const bool starts_clean = !word_start || i == 0 || !base::is_word_character(original[i - 1]);
    const std::size_t end = i + from.size();
    const bool ends_clean = !fits || !word_end || end == original.size() || !base::is_word_character(original[end]);
    if (fits && starts_clean && ends_clean) {
      out += to;
      i = end;
    } else {
      out += original[i];
      ++i;
    }
  }
  return base::encode_utf8(out);
}

}  // namespace

std::vector<ReplacementRule> replacement_rules(const nlohmann::ordered_json& setting) {
  std::vector<ReplacementRule> rules;
  if (setting.is_null()) return rules;
  if (!setting.is_array()) {
    base::log_line("Replacements ignored: the setting is not a list of {\"from\", \"to\"} pairs");
    return rules;
  }
  for (std::size_t i = 0; i < setting.size(); ++i) {
    const auto& entry = setting[i];
    const bool pair = entry.is_object() && entry.contains("from") && entry["from"].is_string() &&
                      entry.contains("to") && entry["to"].is_string();
    if (!pair || base::trim(entry["from"].get_ref<const std::string&>()).empty()) {
      base::log_line("Replacement " + std::to_string(i + 1) +
                     " skipped: it needs a non-empty \"from\" text and a \"to\" text");
      continue;
    }
    rules.push_back(ReplacementRule{base::to_valid_utf8(entry["from"].get_ref<const std::string&>()),
                                    base::to_valid_utf8(entry["to"].get_ref<const std::string&>())});
  }
  return rules;
}

std::string apply_replacements(std::string_view text, const std::vector<ReplacementRule>& rules) {
  std::string result(text);
  for (const ReplacementRule& rule : rules) {
    if (rule.from.empty()) continue;
    result = apply_one(result, rule);
  }
  return result;
}

}  // namespace nalfor::speech
