/*
 * Turns bytes into code points and back, and classifies code points by searching sorted range
 * tables. The functions that walk UTF-8 text do so with decode_next, which moves the position on
 * by at least one byte per call, so their loops end on any input; append_utf8 is the way back.
 * Both put U+FFFD in place of what is not a valid code point, so validity has to be judged from
 * the bytes consumed as well as from the value returned.
 */
#include "base/utf8.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

namespace nalfor::base {

namespace {

bool is_continuation(std::uint8_t b) { return (b & 0xC0) == 0x80; }

// Both ends belong to the range; a single code point has first equal to last.
struct Range {
  char32_t first, last;
};

// Sorted, disjoint; see is_letter in the header for what they cover.
constexpr Range LETTERS[] = {
    {0x41, 0x5A},     {0x61, 0x7A},     {0xAA, 0xAA},      {0xB5, 0xB5},     {0xBA, 0xBA},     {0xC0, 0xD6},
    {0xD8, 0xF6},     {0xF8, 0x2C1},    {0x2C6, 0x2D1},    {0x2E0, 0x2E4},   {0x2EC, 0x2EC},   {0x2EE, 0x2EE},
    {0x370, 0x374},   {0x376, 0x377},   {0x37A, 0x37D},    {0x37F, 0x37F},   {0x386, 0x386},   {0x388, 0x38A},
    {0x38C, 0x38C},   {0x38E, 0x3A1},   {0x3A3, 0x3F5},    {0x3F7, 0x481},   {0x48A, 0x52F},   {0x531, 0x556},
    {0x559, 0x559},   {0x560, 0x588},   {0x5D0, 0x5EA},    {0x5EF, 0x5F2},   {0x620, 0x64A},   {0x66E, 0x66F},
    {0x671, 0x6D3},   {0x6D5, 0x6D5},   {0x6E5, 0x6E6},    {0x6EE, 0x6EF},   {0x6FA, 0x6FC},   {0x6FF, 0x6FF},
    {0x904, 0x939},   {0x93D, 0x93D},   {0x950, 0x950},    {0x958, 0x961},   {0x971, 0x97F},   {0xE01, 0xE30},
    {0xE32, 0xE33},   {0xE40, 0xE46},   {0x10A0, 0x10C5},  {0x10C7, 0x10C7}, {0x10CD, 0x10CD}, {0x10D0, 0x10FA},
    {0x10FC, 0x11FF}, {0x1E00, 0x1F15}, {0x1F18, 0x1F1D},  {0x1F20, 0x1F45}, {0x1F48, 0x1F4D}, {0x1F50, 0x1F57},
    {0x1F59, 0x1F59}, {0x1F5B, 0x1F5B}, {0x1F5D, 0x1F5D},  {0x1F5F, 0x1F7D}, {0x1F80, 0x1FB4}, {0x1FB6, 0x1FBC},
    {0x1FBE, 0x1FBE}, {0x1FC2, 0x1FC4}, {0x1FC6, 0x1FCC},  {0x1FD0, 0x1FD3}, {0x1FD6, 0x1FDB}, {0x1FE0, 0x1FEC},
    {0x1FF2, 0x1FF4}, {0x1FF6, 0x1FFC}, {0x2071, 0x2071},  {0x207F, 0x207F}, {0x2090, 0x209C}, {0x2102, 0x2102},
    {0x2107, 0x2107}, {0x210A, 0x2113}, {0x2115, 0x2115},  {0x2119, 0x211D}, {0x2124, 0x2124}, {0x2126, 0x2126},
    {0x2128, 0x2128}, {0x212A, 0x212D}, {0x212F, 0x2139},  {0x213C, 0x213F}, {0x2145, 0x2149}, {0x214E, 0x214E},
    {0x2183, 0x2184}, {0x3005, 0x3006}, {0x3031, 0x3035},  {0x303B, 0x303C}, {0x3041, 0x3096}, {0x309D, 0x309F},
    {0x30A1, 0x30FA}, {0x30FC, 0x30FF}, {0x3400, 0x4DBF},  {0x4E00, 0x9FFF}, {0xAC00, 0xD7A3}, {0xF900, 0xFA6D},
    {0xFA70, 0xFAD9}, {0xFF21, 0xFF3A}, {0xFF41, 0xFF5A},  {0xFF66, 0xFFBE}, {0xFFC2, 0xFFC7}, {0xFFCA, 0xFFCF},
    {0xFFD2, 0xFFD7}, {0xFFDA, 0xFFDC}, {0x20000, 0x3134F}};

// Must stay sorted and disjoint for in_ranges. The gap at 0x2183 to 0x2184 is deliberate: those
// two are in LETTERS.
constexpr Range NUMBERS[] = {{0x30, 0x39},     {0xB2, 0xB3},     {0xB9, 0xB9},     {0xBC, 0xBE},     {0x660, 0x669},
                             {0x6F0, 0x6F9},   {0x966, 0x96F},   {0xE50, 0xE59},   {0x2070, 0x2070}, {0x2074, 0x2079},
                             {0x2080, 0x2089}, {0x2150, 0x2182}, {0x2185, 0x2189}, {0x2460, 0x249B}, {0x24EA, 0x24FF},
                             {0x3007, 0x3007}, {0x3021, 0x3029}, {0x3038, 0x303A}, {0xFF10, 0xFF19}};

// Sorted and disjoint too, and kept apart from LETTERS: 0xE31 is here, while the letter ranges
// around it stop at 0xE30 and resume at 0xE32.
constexpr Range MARKS[] = {{0x300, 0x36F},   {0x483, 0x489},   {0x591, 0x5BD},   {0x5BF, 0x5BF},   {0x5C1, 0x5C2},
                           {0x5C4, 0x5C5},   {0x5C7, 0x5C7},   {0x610, 0x61A},   {0x64B, 0x65F},   {0x670, 0x670},
                           {0x6D6, 0x6DC},   {0x6DF, 0x6E4},   {0x6E7, 0x6E8},   {0x6EA, 0x6ED},   {0x900, 0x903},
                           {0x93A, 0x93C},   {0x93E, 0x94F},   {0x951, 0x957},   {0x962, 0x963},   {0xE31, 0xE31},
                           {0xE34, 0xE3A},   {0xE47, 0xE4E},   {0x1AB0, 0x1ACE}, {0x1DC0, 0x1DFF}, {0x20D0, 0x20F0},
                           {0x302A, 0x302F}, {0x3099, 0x309A}, {0xFE20, 0xFE2F}};

template <std::size_t N>
bool in_ranges(const Range (&ranges)[N], char32_t c) {
  // Finds the first range that starts after c, so only the range before it can hold c. For 0xD7 in
  // LETTERS that is {0xC0, 0xD6}, which ends too early, so the answer is false.
  const Range* it = std::upper_bound(std::begin(ranges), std::end(ranges), c,
                                     [](char32_t value, const Range& r) { return value < r.first; });
  // A value below the first range has no predecessor, and std::prev would step in front of the
  // array.
  return it != std::begin(ranges) && c <= std::prev(it)->last;
}

}  // namespace

// Needs pos < text.size(): the lead byte is read without a check.
char32_t decode_next(std::string_view text, std::size_t& pos) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[pos + i]); };
  const std::uint8_t lead = byte(0);
  if (lead < 0x80) {
    ++pos;
    return lead;
  }
  // Length and the allowed range of the second byte (which rules out overlong
  // forms, surrogates and values past U+10FFFF).
  std::size_t length = 0;
  std::uint8_t low = 0x80, high = 0xBF;
  // C0 and C1 are left out because they could only encode values below 0x80, which have a one-byte
  // form.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    // E0 80 to E0 9F would encode values below 0x800, and ED A0 to ED BF the surrogates.
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    // F0 80 to F0 8F would stay below 0x10000, and F4 90 onwards would pass 0x10FFFF.
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    ++pos;
    return REPLACEMENT_CHARACTER;
  }
  // Keeps the payload bits of the lead byte: five, four or three for lengths 2, 3 and 4. E2 82 AC
  // starts as 0x2, becomes 0x82 and ends as 0x20AC.
  char32_t cp = lead & (0x7F >> length);
  for (std::size_t i = 1; i < length; ++i) {
    if (pos + i >= text.size()) {
      // The text ends inside the sequence; the bytes seen so far count as one bad part and pos
      // lands on the end.
      pos += i;
      return REPLACEMENT_CHARACTER;
    }
    const std::uint8_t b = byte(i);
    const bool ok = i == 1 ? (b >= low && b <= high) : is_continuation(b);
    if (!ok) {
      // The offending byte is not consumed, since it may start a character of its own: E2 41 gives
      // U+FFFD and then 'A'.
      pos += i;
      return REPLACEMENT_CHARACTER;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  pos += length;
  return cp;
}

std::u32string decode_utf8(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) out += decode_next(text, pos);
  return out;
}

void append_utf8(std::string& out, char32_t cp) {
  // Must come before the length is chosen, or a surrogate would take the three-byte branch and
  // give bytes that decode_next rejects.
  if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) cp = REPLACEMENT_CHARACTER;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    // U+00E9 gives C3 from its upper bits (0xC0 | 3) and A9 from its lower six (0x80 | 0x29).
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string encode_utf8(std::u32string_view code_points) {
  std::string out;
  out.reserve(code_points.size());
  for (char32_t cp : code_points) append_utf8(out, cp);
  return out;
}

bool is_valid_utf8(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t start = pos;
    // U+FFFD is itself a legal character, so its own three bytes pass; the same value from any
    // other bytes marks an error.
    if (decode_next(text, pos) == REPLACEMENT_CHARACTER && text.substr(start, pos - start) != "\xEF\xBF\xBD") {
      return false;
    }
  }
  return true;
}

std::string to_valid_utf8(std::string_view text) {
  if (is_valid_utf8(text)) return std::string(text);
  std::string out;
  // The result can outgrow the input, as a single bad byte becomes the three bytes of U+FFFD.
  out.reserve(text.size() + 8);
  for (std::size_t pos = 0; pos < text.size();) append_utf8(out, decode_next(text, pos));
  return out;
}

std::u16string utf16_units(char32_t cp) {
  if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) cp = REPLACEMENT_CHARACTER;
  if (cp < 0x10000) return std::u16string(1, static_cast<char16_t>(cp));
  // U+1F600 leaves 0xF600: the upper ten bits, 0x3D, give D83D and the lower ten, 0x200, give
  // DE00.
  cp -= 0x10000;
  return {static_cast<char16_t>(0xD800 + (cp >> 10)), static_cast<char16_t>(0xDC00 + (cp & 0x3FF))};
}

std::u16string utf8_to_utf16(std::string_view text) {
  std::u16string out;
  // Enough room for any input: only a four-byte sequence gives two units, everything else gives
  // one.
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) out += utf16_units(decode_next(text, pos));
  return out;
}

std::string utf16_to_utf8(std::u16string_view units) {
  std::string out;
  out.reserve(units.size());
  for (std::size_t i = 0; i < units.size(); ++i) {
    char32_t cp = units[i];
    // Only a high surrogate directly followed by a low one makes a pair; the size test comes first
    // so that units[i + 1] exists.
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (units[i + 1] - 0xDC00);
      // Skips the low half, which would otherwise be appended again as U+FFFD.
      ++i;
    }
    append_utf8(out, cp);  // a lone surrogate becomes U+FFFD there
  }
  return out;
}

std::size_t count_code_points(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t pos = 0; pos < text.size(); ++count) decode_next(text, pos);
  return count;
}

std::string_view prefix_code_points(std::string_view text, std::size_t max_code_points) {
  std::size_t pos = 0;
  // pos rests only between sequences, so the cut below is clean; a limit beyond the text's length
  // gives the whole text.
  for (std::size_t n = 0; n < max_code_points && pos < text.size(); ++n) decode_next(text, pos);
  return text.substr(0, pos);
}

bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000 ||
         (c >= 0x1C && c <= 0x1F);
}

bool is_word_character(char32_t c) {
  // ASCII is settled here because the table below starts at 0xA1 and would let ASCII punctuation
  // through as word characters.
  if (c < 0x80) return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
  if (is_space(c) || c <= 0x9F) return false;
  static constexpr Range NOT_IN_WORDS[] = {
      {0xA1, 0xA9},     {0xAB, 0xB1},     {0xB4, 0xB4},       {0xB6, 0xB8},     {0xBB, 0xBB},     {0xBF, 0xBF},
      {0xD7, 0xD7},     {0xF7, 0xF7},     {0x37E, 0x37E},     {0x387, 0x387},   {0x55A, 0x55F},   {0x589, 0x58A},
      {0x5BE, 0x5BE},   {0x5C0, 0x5C0},   {0x5C3, 0x5C3},     {0x5C6, 0x5C6},   {0x5F3, 0x5F4},   {0x60C, 0x60D},
      {0x61B, 0x61B},   {0x61D, 0x61F},   {0x66A, 0x66D},     {0x6D4, 0x6D4},   {0x964, 0x965},   {0xE4F, 0xE4F},
      {0xE5A, 0xE5B},   {0x104A, 0x104F}, {0x10FB, 0x10FB},   {0x1360, 0x1368}, {0x2000, 0x206F}, {0x20A0, 0x20CF},
      {0x2190, 0x2BFF}, {0x2E00, 0x2E7F}, {0x3000, 0x3004},   {0x3008, 0x3020}, {0x3030, 0x3030}, {0x303D, 0x303F},
      {0xFE10, 0xFE1F}, {0xFE30, 0xFE4F}, {0xFE50, 0xFE6F},   {0xFF01, 0xFF0F}, {0xFF1A, 0xFF20}, {0xFF3B, 0xFF3E},
      {0xFF40, 0xFF40}, {0xFF5B, 0xFF65}, {0x1F000, 0x1FAFF},
  };
  return !in_ranges(NOT_IN_WORDS, c);
}

std::string_view trim(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t next = begin;
    if (!is_space(decode_next(text, next))) break;
    begin = next;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Steps back over at most three continuation bytes, never into the part already trimmed, to
    // where a character could start. For E3 80 80 (U+3000) this reaches E3.
    std::size_t start = end - 1;
    while (start > begin && end - start < 4 && is_continuation(static_cast<std::uint8_t>(text[start]))) --start;
    std::size_t next = start;
    // The decoded space must end exactly at end. In 61 20 80 the space stops one byte short, so
    // the stray 80 and the space before it are kept.
    if (!is_space(decode_next(text, next)) || next != end) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

bool is_letter(char32_t c) { return in_ranges(LETTERS, c); }
bool is_number(char32_t c) { return in_ranges(NUMBERS, c); }
bool is_mark(char32_t c) { return in_ranges(MARKS, c); }

char32_t to_lower(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 0x20 : c;
  // Latin-1 and Latin Extended-A.
  if ((c >= 0xC0 && c <= 0xDE && c != 0xD7)) return c + 0x20;
  // Tested before the parity rule below, which would turn 0x130 into 0x131.
  if (c == 0x130) return 'i';
  if (c == 0x178) return 0xFF;
  // Here capitals are even and the small letter follows: 0x100 becomes 0x101, and 0x101 stays.
  if ((c >= 0x100 && c <= 0x137) || (c >= 0x14A && c <= 0x177)) return (c % 2 == 0) ? c + 1 : c;
  // Here the parity is reversed: 0x139 becomes 0x13A. 0x138 and 0x149 lie between the ranges and
  // stay as they are.
  if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) return (c % 2 == 1) ? c + 1 : c;
  // Greek.
  if (c == 0x386) return 0x3AC;
  if (c >= 0x388 && c <= 0x38A) return c + 37;
  if (c == 0x38C) return 0x3CC;
  if (c == 0x38E || c == 0x38F) return c + 63;
  if ((c >= 0x391 && c <= 0x3A1) || (c >= 0x3A3 && c <= 0x3AB)) return c + 0x20;
  // Cyrillic.
  if (c >= 0x400 && c <= 0x40F) return c + 0x50;
  if (c >= 0x410 && c <= 0x42F) return c + 0x20;
  if ((c >= 0x460 && c <= 0x481) || (c >= 0x48A && c <= 0x4BF) || (c >= 0x4D0 && c <= 0x52F)) {
    return (c % 2 == 0) ? c + 1 : c;
  }
  // Its small letter sits at the end of the block, which shifts the pairs in between to odd
  // capitals.
  if (c == 0x4C0) return 0x4CF;
  if (c >= 0x4C1 && c <= 0x4CE) return (c % 2 == 1) ? c + 1 : c;
  // Armenian.
  if (c >= 0x531 && c <= 0x556) return c + 0x30;
  // Latin Extended Additional (Vietnamese and others), capital sharp s.
  if (c == 0x1E9E) return 0xDF;
  if ((c >= 0x1E00 && c <= 0x1E95) || (c >= 0x1EA0 && c <= 0x1EFF)) return (c % 2 == 0) ? c + 1 : c;
  // Full-width Latin.
  if (c >= 0xFF21 && c <= 0xFF3A) return c + 0x20;
  return c;
}

// The byte length can change: U+0130 takes two bytes and becomes the one-byte 'i', so offsets into
// the input don't carry over to the result.
std::string to_lower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t start = pos;
    const char32_t cp = decode_next(text, pos);
    const char32_t lower = to_lower(cp);
    // An ill-formed part decodes to U+FFFD, which has no lower case, so it takes this branch too.
    if (lower == cp) {
      out.append(text.substr(start, pos - start));  // ill-formed bytes pass through untouched
    } else {
      append_utf8(out, lower);
    }
  }
  return out;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // Bytes of multi-byte sequences are all 0x80 or above, so they never match and the length
    // stays the same.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace nalfor::base
