/*
 * Pins the language table and the default favourites, then checks the lookup from a code to the
 * name shown for it. The lookup is case-sensitive and hands back a code it doesn't know.
 */
#include "storage/languages.h"

#include <gtest/gtest.h>

#include <set>

namespace storage = nalfor::storage;

TEST(Languages, TableShape) {
  ASSERT_EQ(storage::LANGUAGES.size(), 21u);
  EXPECT_EQ(storage::LANGUAGES.front().code, "en");
  EXPECT_EQ(storage::LANGUAGES.back().code, "auto");
  std::set<std::string_view> codes;
  for (const auto& language : storage::LANGUAGES) codes.insert(language.code);
  // A set drops duplicates, so equal sizes mean that no code occurs twice.
  EXPECT_EQ(codes.size(), storage::LANGUAGES.size());
  EXPECT_EQ(storage::DEFAULT_FAVORITES.size(), 2u);
  EXPECT_EQ(storage::DEFAULT_FAVORITES[0], "en");
  EXPECT_EQ(storage::DEFAULT_FAVORITES[1], "auto");
}

TEST(Languages, DisplayName) {
  struct Case {
    const char* code;
    const char* name;
  };
  for (const Case& c : {
           // Split because a hex escape would otherwise swallow the following "a" as another
           // digit.
           Case{"fr",
                "Fran\xC3\xA7"
                "ais"},
           Case{"auto", "Multi (slower)"},
           Case{"id", "Indonesian"},
           Case{"zh", "\xE4\xB8\xAD\xE6\x96\x87"},
           Case{"hi", "\xE0\xA4\xB9\xE0\xA4\xBF\xE0\xA4\xA8\xE0\xA5\x8D\xE0\xA4\xA6\xE0\xA5\x80"},
           Case{"vi", "Ti\xE1\xBA\xBFng Vi\xE1\xBB\x87t"},
           Case{"EN", "EN"},
           Case{"xx", "xx"},
           Case{"", ""},
       }) {
    EXPECT_EQ(storage::language_display_name(c.code), c.name) << c.code;
  }
}
