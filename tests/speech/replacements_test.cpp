// Fixed replacements on the final text: whole words in any case, literal
// replacement text, list order, and bad entries skipped.
#include <gtest/gtest.h>

#include "speech/replacements.h"

namespace nalfor::speech {
namespace {

using Json = nlohmann::ordered_json;

// Rules run one after another, each over the whole result of the one before: "a b" becomes "b b"
// by the first rule and "c c" by the second. Within one rule the inserted text is not searched
// again, or "ab" to "ab ab" would never end.
TEST(Replacements, WholeWordsInAnyCaseBecomeTheLiteralText) {
  struct Case {
    const char* name;
    Json rules;
    const char* text;
    const char* want;
  };
  // A word boundary matters only where the searched text itself ends in a word character: "c++"
  // still matches in "c++11", while "cat" doesn't match in "cat_x", as the underscore counts as a
  // word character. Deleting a word leaves the blanks on both sides, hence the two spaces in "so
  // yes".
  const Case cases[] = {
      {"any case", Json::parse(R"([{"from": "nalfor", "to": "Nalfor"}])"), "NALFOR and nalfor, Nalfor.",
       "Nalfor and Nalfor, Nalfor."},
      {"not inside a word", Json::parse(R"([{"from": "cat", "to": "dog"}])"), "cat concat cats cat_x (cat)",
       "dog concat cats cat_x (dog)"},
      {"next to punctuation", Json::parse(R"([{"from": "e.g.", "to": "for example"}, {"from": "c++", "to": "C++"}])"),
       "Languages, e.g. c++, c++11 and c++.", "Languages, for example C++, C++11 and C++."},
      {"literal replacement", Json::parse(R"([{"from": "dollar", "to": "$1 \\1"}])"), "one dollar", "one $1 \\1"},
      {"list order, each on the previous result",
       Json::parse(R"([{"from": "a", "to": "b"}, {"from": "b", "to": "c"}])"), "a b", "c c"},
      {"overlapping rules: the first takes the text",
       Json::parse(R"([{"from": "new york", "to": "NYC"}, {"from": "york", "to": "Y"}])"), "new york and york",
       "NYC and Y"},
      {"no rescanning of a replacement", Json::parse(R"([{"from": "ab", "to": "ab ab"}])"), "ab", "ab ab"},
      {"multi-word and deletion", Json::parse(R"([{"from": "um", "to": ""}])"), "so um yes", "so  yes"},
      {"non-ASCII words and case",
       Json::parse(R"([{"from": "äpfel", "to": "Birnen"}, {"from": "москва", "to": "Moskau"}])"),
       "ÄPFEL, Äpfelsaft und МОСКВА.", "Birnen, Äpfelsaft und Moskau."},
      {"non-ASCII letters are word characters", Json::parse(R"([{"from": "caf", "to": "X"}])"), "café caf", "café X"},
      {"CJK punctuation is a boundary", Json::parse(R"([{"from": "ok", "to": "OK"}])"), "ok。「ok」", "OK。「OK」"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(apply_replacements(c.text, replacement_rules(c.rules)), c.want);
  }
}

TEST(Replacements, BadEntriesAreSkippedAndTheRestStillApply) {
  const Json setting = Json::parse(R"([
    {"from": "", "to": "x"},
    {"from": "   ", "to": "x"},
    {"from": "a"},
    {"from": 3, "to": "x"},
    "a=b",
    null,
    {"from": "good", "to": "fine"}
  ])");
  const std::vector<ReplacementRule> rules = replacement_rules(setting);
  ASSERT_EQ(rules.size(), 1u);
  // The "a" survives because an entry without "to" is dropped, not read as a deletion; deleting
  // takes an explicit empty "to".
  EXPECT_EQ(apply_replacements("good a", rules), "fine a");

  // A setting that is null, or an object or string instead of a list, gives no rules and doesn't
  // throw.
  for (const Json& nothing : {Json(), Json::object(), Json("a=b"), Json::array()}) {
    EXPECT_TRUE(replacement_rules(nothing).empty()) << nothing.dump();
  }
}

}  // namespace
}  // namespace nalfor::speech
