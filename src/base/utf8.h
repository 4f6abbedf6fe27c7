#pragma once
// The program's one UTF-8 toolkit: decoding and encoding, validation, UTF-16
// conversion, white space, character classes, lower case and code-point
// counting. Everything here is locale-independent: the same bytes give the same
// result on every machine.
#include <cstddef>
#include <string>
#include <string_view>

namespace nalfor::base {

inline constexpr char32_t REPLACEMENT_CHARACTER = 0xFFFD;

// Decodes the code point that starts at text[pos] and moves pos past it. An
// ill-formed sequence (stray continuation byte, overlong form, surrogate, past
// U+10FFFF, cut short) gives U+FFFD once per maximal ill-formed part, as
// Python's "replace" error handler and the Unicode standard's practice do.
char32_t decode_next(std::string_view text, std::size_t& pos);

std::u32string decode_utf8(std::string_view text);
// Appends the UTF-8 form of cp; a surrogate or a value past U+10FFFF becomes U+FFFD.
void append_utf8(std::string& out, char32_t cp);
std::string encode_utf8(std::u32string_view code_points);

bool is_valid_utf8(std::string_view text);
// Ill-formed input is repaired with U+FFFD (see decode_next).
std::string to_valid_utf8(std::string_view text);

// UTF-16 code units; unpaired surrogates read from UTF-16 become U+FFFD.
std::u16string utf8_to_utf16(std::string_view text);
std::string utf16_to_utf8(std::u16string_view units);
// The code units of one code point (two for those past U+FFFF).
std::u16string utf16_units(char32_t cp);

// Code points, an ill-formed part counting as one.
std::size_t count_code_points(std::string_view text);
// The longest prefix of text with at most max_code_points code points, never
// cutting a sequence in two.
std::string_view prefix_code_points(std::string_view text, std::size_t max_code_points);

// Unicode white space as Python's str.isspace: ASCII spaces and separators,
// no-break, ideographic and other spaces, line and paragraph separators.
bool is_space(char32_t cp);
// Whether a code point belongs inside a word: letters, digits, marks and the
// underscore, as a regular expression's \w with Unicode. Decided by blocks,
// without a character database: spaces, controls and the punctuation and
// symbol ranges of the common scripts are not; everything else is.
bool is_word_character(char32_t cp);
// Removes leading and trailing Unicode white space.
std::string_view trim(std::string_view text);

// Character classes after Unicode's general categories: letters (L), numbers
// (N) and marks (M). There is no character database here: the tables are exact
// (Unicode 14) for Latin with its extensions and IPA, Greek, Cyrillic,
// Armenian, Georgian, Hebrew, Arabic, Devanagari, Thai, Hangul, kana, the CJK
// ideographs (those past U+FFFF counted whole), the combining-mark blocks,
// number forms and the full-width forms. A code point of any other script is
// none of the three.
bool is_letter(char32_t cp);
bool is_number(char32_t cp);
bool is_mark(char32_t cp);

// Simple lower-case mapping (one code point to one) for the Latin, Greek,
// Cyrillic and Armenian scripts and the full-width Latin letters; every other
// code point stays as it is.
char32_t to_lower(char32_t cp);
std::string to_lower(std::string_view text);
// Lower-cases A to Z only, every other byte as it is (protocol tokens, file names).
std::string ascii_lower(std::string_view text);

}  // namespace nalfor::base
