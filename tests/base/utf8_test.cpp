/*
 * Checks the UTF-8 helpers on byte strings written out as hex escapes, so the results do not
 * depend on how the test source itself is encoded. Decoding comes first, because the replacement
 * rule for broken input shows up again in the repair and UTF-16 conversions. Trimming,
 * lower-casing, character classes and prefixes follow, with broken sequences added where a helper
 * must leave them alone. The tests share no state and can run in any order.
 */
#include "base/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace nalfor::base {
namespace {

// A byte that could still begin a valid sequence is grouped with the valid bytes after it, and
// that group becomes one U+FFFD. E2 82 is a good start cut short, so it gives one. In F4 90 80 80
// the 90 cannot follow F4, so F4 is replaced alone and the three continuation bytes count one
// each, four in total.
TEST(Utf8, DecodingReplacesEachMaximalIllFormedPartOnce) {
  struct Case {
    std::string bytes;
    std::u32string code_points;
  };
  const Case cases[] = {
      {"a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x8E\x89", U"a\u00E9\u20AC\U0001F389"},
      {"\x80", U"\uFFFD"},                                // stray continuation
      {"\xC0\xAF", U"\uFFFD\uFFFD"},                      // overlong: the lead is never valid
      {"\xE0\x80\xAF", U"\uFFFD\uFFFD\uFFFD"},            // overlong three-byte form
      {"\xED\xA0\x80", U"\uFFFD\uFFFD\uFFFD"},            // a surrogate
      {"\xF4\x90\x80\x80", U"\uFFFD\uFFFD\uFFFD\uFFFD"},  // past U+10FFFF
      {"\xE2\x82", U"\uFFFD"},                            // cut short at the end
      {"\xE2\x82x", U"\uFFFDx"},                          // cut short before ASCII
      {"\xF0\x9F\x8E", U"\uFFFD"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_utf8(c.bytes), c.code_points) << c.bytes;
    // The count must agree with decoding on broken input too: E2 82 followed by x counts as 2, one
    // replacement and the x.
    EXPECT_EQ(count_code_points(c.bytes), c.code_points.size()) << c.bytes;
  }
  EXPECT_TRUE(is_valid_utf8("a\xC3\xA9\xEF\xBF\xBD"));  // U+FFFD written out is valid
  EXPECT_FALSE(is_valid_utf8("a\xC3"));
  // The literal is split because a hex escape takes as many hex digits as follow; C3 directly
  // before b would be read as one oversized escape.
  EXPECT_EQ(to_valid_utf8("a\xC3"
                          "b"),
            "a\xEF\xBF\xBD"
            "b");
}

TEST(Utf8, RoundTripsThroughUtf16AndRepairsLoneSurrogates) {
  const std::string text =
      "Gr\xC3\xBC\xC3\x9F"
      "e \xF0\x9F\x8E\x89!";
  const std::u16string units = utf8_to_utf16(text);
  EXPECT_EQ(units, u"Gr\u00FC\u00DFe \U0001F389!");
  EXPECT_EQ(utf16_to_utf8(units), text);
  // A high surrogate with no low one after it becomes U+FFFD, and the neighbouring letters
  // survive.
  EXPECT_EQ(utf16_to_utf8(std::u16string{u'a', char16_t(0xD800), u'b'}),
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(utf16_units(U'\U0001F389'), u"\U0001F389");
  EXPECT_EQ(encode_utf8(U"\u00E9\U0001F389"), "\xC3\xA9\xF0\x9F\x8E\x89");
}

TEST(Utf8, TrimsUnicodeSpaceOnly) {
  EXPECT_EQ(trim(" \t\xC2\xA0hello world\xE3\x80\x80\r\n"), "hello world");
  // Text made only of space, here U+2028 and U+2003, trims to nothing.
  EXPECT_EQ(trim("\xE2\x80\xA8\xE2\x80\x83"), "");
  EXPECT_EQ(trim("x\xC2"), "x\xC2");  // a broken last sequence is not space
  EXPECT_EQ(trim(""), "");
}

TEST(Utf8, LowerCaseIsUnicodeAwareAndLocaleFree) {
  EXPECT_EQ(
      to_lower("\xC3\x89T\xC3\x89 \xCE\xA3\xCE\x9F\xCE\xA6\xCE\x99\xCE\x91 \xD0\x9C\xD0\x98\xD0\xA0 \xC5\x81\xC3\x93"
               "D\xC5\xB9"),
      "\xC3\xA9t\xC3\xA9 \xCF\x83\xCE\xBF\xCF\x86\xCE\xB9\xCE\xB1 \xD0\xBC\xD0\xB8\xD1\x80 \xC5\x82\xC3\xB3"
      "d\xC5\xBA");
  EXPECT_EQ(to_lower("\xC3\x97"), "\xC3\x97");  // the multiplication sign has no case
  EXPECT_EQ(to_lower("A\xFF"
                     "B"),
            "a\xFF"
            "b");  // ill-formed bytes pass through
  EXPECT_EQ(ascii_lower("ABC\xC3\x89"), "abc\xC3\x89");
}

TEST(Utf8, WordCharactersAreLettersAndDigitsOfAnyScript) {
  // The underscore passes here although the class test below counts it as neither letter, number
  // nor mark.
  for (char32_t c : {U'a', U'Z', U'0', U'_', U'é', U'ß', U'Ж', U'م', U'中', U'ｱ', U'²'}) {
    EXPECT_TRUE(base::is_word_character(c)) << static_cast<std::uint32_t>(c);
  }
  // U+00D7 lies between accented Latin letters, so a plain range check over that block would
  // wrongly accept it.
  for (char32_t c :
       {U' ', U'.', U'-', U'\u00A0', U'«', U'¿', U'×', U'—', U'…', U'€', U'→', U'。', U'、', U'！', U'\U0001F600'}) {
    EXPECT_FALSE(base::is_word_character(c)) << static_cast<std::uint32_t>(c);
  }
}

// Letters, numbers and marks of the common scripts, and what is none of them.
TEST(Utf8, CharacterClassesFollowTheGeneralCategories) {
  enum Class { letter, number, mark, none };
  const std::pair<char32_t, Class> cases[] = {{U'A', letter},    {0xE9, letter},   {0xDF, letter},
                                              {0x2BC, letter},  // Latin, a modifier letter
                                              {0x1EA0, letter},  {0x3A9, letter},  {0x416, letter},
                                              {0x10D0, letter},  // Vietnamese, Greek, Cyrillic, Georgian
                                              {0x5D0, letter},   {0x628, letter},  {0x915, letter},
                                              {0x65E5, letter},  // Hebrew, Arabic, Devanagari, CJK
                                              {0x306E, letter},  {0xD55C, letter}, {0xFF21, letter},
                                              {0x20000, letter}, {U'1', number},   {0xB2, number},
                                              {0xBD, number},    {0x663, number},  {0x966, number},
                                              {0x216B, number},  {0x2460, number}, {0x3007, number},
                                              {0xFF10, number},  {0x301, mark},    {0x5B4, mark},
                                              {0x93F, mark},     {0x94D, mark},    {0xE31, mark},
                                              {U'.', none},      {U' ', none},     {U'_', none},
                                              {0xD7, none},      {0x20AC, none},   {0x2014, none},
                                              {0x3002, none},    {0x1F600, none},  {REPLACEMENT_CHARACTER, none}};
  for (const auto& [cp, want] : cases) {
    SCOPED_TRACE(static_cast<unsigned>(cp));
    // One expected class drives three checks, so a character that matches a second class fails as
    // well.
    EXPECT_EQ(is_letter(cp), want == letter);
    EXPECT_EQ(is_number(cp), want == number);
    EXPECT_EQ(is_mark(cp), want == mark);
  }
}

TEST(Utf8, PrefixNeverCutsASequence) {
  // Three code points in seven bytes: two, four and one. A prefix of 2 therefore ends after byte
  // 6, and a count past the end returns the whole text.
  const std::string text = "\xC3\xA9\xF0\x9F\x8E\x89z";
  EXPECT_EQ(prefix_code_points(text, 0), "");
  EXPECT_EQ(prefix_code_points(text, 2), "\xC3\xA9\xF0\x9F\x8E\x89");
  EXPECT_EQ(prefix_code_points(text, 10), text);
}

}  // namespace
}  // namespace nalfor::base
