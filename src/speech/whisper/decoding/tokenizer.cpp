#include "speech/whisper/decoding/tokenizer.h"

#include <algorithm>
#include <array>
#include <set>

#include "speech/whisper/whisper.h"

namespace nalfor::whisper {

namespace {

// Code point of each byte in GPT-2's table: printable bytes keep their value,
// the other 68 take 256, 257, ... in increasing byte order.
const std::array<int, 256>& byte_to_char() {
  static const std::array<int, 256> table = [] {
    std::array<int, 256> t{};
    int next = 256;
    for (int b = 0; b < 256; ++b) {
      const bool kept = (b >= 33 && b <= 126) || (b >= 161 && b <= 172) || (b >= 174 && b <= 255);
      t[b] = kept ? b : next++;
    }
    return t;
  }();
  return table;
}

void append_utf8(std::string& out, int cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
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

// Length of the valid UTF-8 sequence at s[i], or 0 when it is not one; `maximal`
// gets the length of the maximal invalid prefix to replace by one U+FFFD.
int utf8_sequence(const std::string& s, std::size_t i, int& maximal) {
  const auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = at(i);
  maximal = 1;
  if (c < 0x80) return 1;
  int len;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) len = 2;
  else if (c == 0xE0) { len = 3; lo = 0xA0; }
  else if (c >= 0xE1 && c <= 0xEC) len = 3;
  else if (c == 0xED) { len = 3; hi = 0x9F; }
  else if (c >= 0xEE && c <= 0xEF) len = 3;
  else if (c == 0xF0) { len = 4; lo = 0x90; }
  else if (c >= 0xF1 && c <= 0xF3) len = 4;
  else if (c == 0xF4) { len = 4; hi = 0x8F; }
  else return 0;
  for (int k = 1; k < len; ++k) {
    if (i + k >= s.size()) return 0;
    const unsigned char b = at(i + k);
    const unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (b < l || b > h) return 0;
    maximal = k + 1;
  }
  return len;
}

// Decodes one UTF-8 code point of a token string (token strings are valid UTF-8).
int next_code_point(const std::string& s, std::size_t& i) {
  const unsigned char c = static_cast<unsigned char>(s[i]);
  int len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
  if (i + len > s.size()) len = 1;
  int cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
  for (int k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += len;
  return cp;
}

}  // namespace

std::string utf8_lossy(const std::string& bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    int maximal = 1;
    const int len = utf8_sequence(bytes, i, maximal);
    if (len > 0) {
      out.append(bytes, i, len);
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      i += maximal;
    }
  }
  return out;
}

std::string bytes_to_token_string(const std::string& bytes) {
  std::string out;
  for (unsigned char b : bytes) append_utf8(out, byte_to_char()[b]);
  return out;
}

Tokenizer::Tokenizer(std::vector<std::string> vocabulary, const std::string& source) : vocab_(std::move(vocabulary)) {
  ids_.reserve(vocab_.size());
  for (int i = static_cast<int>(vocab_.size()) - 1; i >= 0; --i) ids_[vocab_[i]] = i;  // first id wins
  auto need = [&](const std::string& t) {
    auto id = id_of(t);
    if (!id) throw EngineError(source + ": the vocabulary has no '" + t + "' token");
    return *id;
  };
  eot_ = need("<|endoftext|>");
  sot_ = need("<|startoftranscript|>");
  translate_ = need("<|translate|>");
  transcribe_ = need("<|transcribe|>");
  sot_lm_ = need("<|startoflm|>");
  sot_prev_ = need("<|startofprev|>");
  no_speech_ = id_of("<|nospeech|>").value_or(-1);
  if (no_speech_ < 0) no_speech_ = need("<|nocaptions|>");
  no_timestamps_ = need("<|notimestamps|>");
  timestamp_begin_ = need("<|0.00|>");
  for (int id = sot_ + 1; id < translate_; ++id) {
    const std::string& t = vocab_[id];
    if (t.size() > 4 && t.compare(0, 2, "<|") == 0 && t.compare(t.size() - 2, 2, "|>") == 0) {
      languages_.emplace_back(id, t.substr(2, t.size() - 4));
    }
  }
  // English-only vocabularies have one token less ahead of the specials.
  multilingual_ = vocab_.size() >= 51865;
}

std::optional<int> Tokenizer::id_of(const std::string& token) const {
  auto it = ids_.find(token);
  if (it == ids_.end()) return std::nullopt;
  return it->second;
}

std::optional<int> Tokenizer::language_token(const std::string& code) const {
  for (const auto& [id, c] : languages_) {
    if (c == code) return id;
  }
  return std::nullopt;
}

std::string Tokenizer::decode(const std::vector<int>& ids) const {
  static const std::array<int, 324> char_to_byte = [] {
    std::array<int, 324> t{};
    t.fill(-1);
    for (int b = 0; b < 256; ++b) t[byte_to_char()[b]] = b;
    return t;
  }();
  std::string bytes;
  for (int id : ids) {
    if (id < 0 || id >= eot_ || id >= size()) continue;
    const std::string& t = vocab_[id];
    std::size_t i = 0;
    while (i < t.size()) {
      std::size_t start = i;
      const int cp = next_code_point(t, i);
      if (cp >= 0 && cp < static_cast<int>(char_to_byte.size()) && char_to_byte[cp] >= 0) {
        bytes += static_cast<char>(char_to_byte[cp]);
      } else {
        bytes.append(t, start, i - start);  // not a byte character: keep as is
      }
    }
  }
  return utf8_lossy(bytes);
}

std::vector<int> Tokenizer::non_speech_tokens() const {
  // Symbols that are never speech; a symbol counts when it (or it with a
  // leading space) is a single token. Music signs count by their first token.
  static const char* const SYMBOLS[] = {
      "\"", "#", "(", ")", "*", "+", "/", ":", ";", "<", "=", ">", "@", "[", "\\", "]", "^", "_", "`",
      "{", "|", "}", "~", "\xE3\x80\x8C", "\xE3\x80\x8D", "\xE3\x80\x8E", "\xE3\x80\x8F", "<<", ">>", "<<<",
      ">>>", "--", "---", "-(", "-[", "('", "(\"", "((", "))", "(((", ")))", "[[", "]]", "{{", "}}",
      "\xE2\x99\xAA\xE2\x99\xAA", "\xE2\x99\xAA\xE2\x99\xAA\xE2\x99\xAA"};
  static const char* const MUSIC[] = {"\xE2\x99\xA9", "\xE2\x99\xAA", "\xE2\x99\xAB", "\xE2\x99\xAC",
                                      "\xE2\x99\xAD", "\xE2\x99\xAE", "\xE2\x99\xAF"};
  std::set<int> result;
  auto whole = [&](const std::string& text) { return id_of(bytes_to_token_string(text)); };
  // The first token of text: the longest vocabulary entry that starts it.
  auto first = [&](const std::string& text) -> std::optional<int> {
    for (std::size_t len = text.size(); len > 0; --len) {
      if (auto id = whole(text.substr(0, len))) return id;
    }
    return std::nullopt;
  };
  if (auto id = first(" -")) result.insert(*id);
  if (auto id = first(" '")) result.insert(*id);
  auto with_space = [](const char* s) {
    std::string t(1, ' ');
    t.append(s);
    return t;
  };
  for (const char* s : SYMBOLS) {
    if (auto id = whole(s)) result.insert(*id);
    if (auto id = whole(with_space(s))) result.insert(*id);
  }
  for (const char* s : MUSIC) {
    if (auto id = first(s)) result.insert(*id);
    if (auto id = first(with_space(s))) result.insert(*id);
  }
  return {result.begin(), result.end()};
}

}  // namespace nalfor::whisper
