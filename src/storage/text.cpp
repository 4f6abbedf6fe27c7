/*
 * Strips white space from both ends of a UTF-8 string and lower-cases ASCII letters. Trimming
 * walks forward by the length that each lead byte announces, then backward over continuation
 * bytes, and decodes one character at a time until one is not white space. The trimmed result is a
 * view into the caller's characters, so it stays valid only as long as they do.
 */
#include "storage/text.h"

#include <cstdint>

namespace nalfor::text {

namespace {

bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 ||
         c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// Decodes the well-formed UTF-8 sequence text[pos, pos + len); a broken one is no character.
char32_t decode(std::string_view text, std::size_t pos, std::size_t len) {
  auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[pos + i]); };
  if (len == 1) return byte(0) < 0x80 ? byte(0) : 0xFFFFFFFF;
  for (std::size_t i = 1; i < len; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0xFFFFFFFF;
  }
  if (len == 2 && (byte(0) & 0xE0) == 0xC0) return ((byte(0) & 0x1Fu) << 6) | (byte(1) & 0x3Fu);
  if (len == 3 && (byte(0) & 0xF0) == 0xE0) {
    return ((byte(0) & 0x0Fu) << 12) | ((byte(1) & 0x3Fu) << 6) | (byte(2) & 0x3Fu);
  }
  return 0xFFFFFFFF;  // every space character fits in three bytes
}

std::size_t sequence_length(std::uint8_t lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  return 1;
}

}  // namespace

std::string_view trim(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t len = sequence_length(static_cast<std::uint8_t>(text[begin]));
    // A sequence cut short by the end of the text ends the trimming, which also keeps decode from
    // reading past the text.
    if (begin + len > text.size() || !is_space(decode(text, begin, len))) break;
    begin += len;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Backs up over at most three continuation bytes to the lead byte: for E3 80 80 (U+3000),
    // start ends three bytes before end.
    std::size_t start = end - 1;
    while (start > begin && end - start < 4 && (static_cast<std::uint8_t>(text[start]) & 0xC0) == 0x80) --start;
    if (!is_space(decode(text, start, end - start))) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::string ascii_lower(std::string_view text) {
  std::string result(text);
  for (char& c : result) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return result;
}

}  // namespace nalfor::text
