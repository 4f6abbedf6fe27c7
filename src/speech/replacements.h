#pragma once
// The user's fixed replacements (the "replacements" setting), applied to the
// final text of a dictation before it is kept and inserted: each "from" found
// as a whole word, in any case, becomes "to" exactly as written. Rules apply
// in list order, each to the text the previous ones left.
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace nalfor::speech {

struct ReplacementRule {
  std::string from;
  std::string to;
};

// The rules of the setting, a list of {"from": text, "to": text}. A missing
// or null setting has none; an entry that isn't such a pair, or whose "from"
// is empty, is skipped with a log line.
std::vector<ReplacementRule> replacement_rules(const nlohmann::ordered_json& setting);

// The text with every rule applied. Where "from" begins (ends) with a letter,
// digit or underscore of any script, the match may not be preceded (followed)
// by one: "cat" is not found in "concat" or "cats", while "C++", "e.g." and
// "..." are found next to anything.
std::string apply_replacements(std::string_view text, const std::vector<ReplacementRule>& rules);

}  // namespace nalfor::speech
