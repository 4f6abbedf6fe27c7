/*
 * Converts text to byte-level BPE token ids and back, and looks up the ids of Whisper's special
 * tokens. Each byte is spelled as one character through a fixed table, so a token can hold part of
 * a UTF-8 character and still be a readable vocabulary string. Encoding splits text into words,
 * spells out their bytes and merges neighbours by lowest id; decoding reverses the table and makes
 * the joined bytes valid UTF-8. The constructor must find eot first of all, because both
 * directions treat only ids below it as ordinary text.
 */
#include "speech/whisper/decoding/tokenizer.h"

#include <algorithm>
#include <array>
#include <set>

#include "base/utf8.h"

#include "speech/whisper/whisper.h"

namespace nalfor::whisper {

namespace {

// Code point of each byte in GPT-2's table: printable bytes keep their value,
// the other 68 take 256, 257, ... in increasing byte order.
const std::array<int, 256>& byte_to_char() {
  // The space, byte 32, follows 32 other bytes that aren't kept, so it becomes 256 + 32 = 288. The
  // highest value given out is 323.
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

// GPT-2's \s: Unicode white space without the four information separators
// (U+001C to U+001F) that Python's str.isspace also counts.
bool is_pattern_space(char32_t c) { return base::is_space(c) && !(c >= 0x1C && c <= 0x1F); }

enum class Run { letters, numbers, other };

// Exactly one run kind accepts a character that isn't white space; white space belongs to none and
// so ends every run.
bool belongs(Run run, char32_t c) {
  switch (run) {
    case Run::letters:
      return base::is_letter(c);
    case Run::numbers:
      return base::is_number(c);
    case Run::other:
      return !is_pattern_space(c) && !base::is_letter(c) && !base::is_number(c);
  }
  return false;
}

// Not meant for white space, which would come out as other and then be refused by belongs();
// pre_tokenize steps over the leading space before calling.
Run run_of(char32_t c) {
  if (base::is_letter(c)) return Run::letters;
  if (base::is_number(c)) return Run::numbers;
  return Run::other;
}

// The length of a contraction ('s 't 're 've 'm 'll 'd) at cps[i], or 0.
std::size_t contraction(const std::u32string& cps, std::size_t i) {
  // Only the plain apostrophe and lower-case letters match, so "don't" splits into "don" and "'t",
  // while "DON'T" gives "DON", "'" and "T".
  if (cps[i] != U'\'' || i + 1 >= cps.size()) return 0;
  const char32_t a = cps[i + 1];
  if (a == U's' || a == U't' || a == U'm' || a == U'd') return 2;
  const char32_t b = i + 2 < cps.size() ? cps[i + 2] : 0;
  if ((a == U'r' && b == U'e') || (a == U'v' && b == U'e') || (a == U'l' && b == U'l')) return 3;
  return 0;
}

}  // namespace

std::string utf8_lossy(const std::string& bytes) { return base::to_valid_utf8(bytes); }

std::vector<std::string> pre_tokenize(std::string_view text) {
  const std::u32string cps = base::decode_utf8(text);
  std::vector<std::string> words;
  std::size_t i = 0;
  while (i < cps.size()) {
    const std::size_t begin = i;
    if (const std::size_t n = contraction(cps, i)) {
      i += n;
    } else if (!is_pattern_space(cps[i]) || (cps[i] == U' ' && i + 1 < cps.size() && !is_pattern_space(cps[i + 1]))) {
      // A run of one kind, with the space in front of it.
      if (cps[i] == U' ') ++i;
      const Run run = run_of(cps[i]);
      while (i < cps.size() && belongs(run, cps[i])) ++i;
    } else {
      // White space: to the end of the text, or up to the last space before
      // something else (that space goes with the next word), but at least one.
      std::size_t end = i;
      while (end < cps.size() && is_pattern_space(cps[end])) ++end;
      // In "a  b" with two spaces, the first space becomes a word by itself and the second starts
      // " b". Trailing white space stays in one piece.
      i = (end < cps.size() && end - i > 1) ? end - 1 : end;
    }
    // Every pass moves i forward and cuts from begin to i, so the words joined together give the
    // decoded text again, with nothing dropped.
    words.push_back(base::encode_utf8(std::u32string_view(cps).substr(begin, i - begin)));
  }
  return words;
}

std::string bytes_to_token_string(const std::string& bytes) {
  std::string out;
  for (unsigned char b : bytes) base::append_utf8(out, static_cast<char32_t>(byte_to_char()[b]));
  return out;
}

Tokenizer::Tokenizer(std::vector<std::string> vocabulary, const std::string& source) : vocab_(std::move(vocabulary)) {
  ids_.reserve(vocab_.size());
  for (int i = static_cast<int>(vocab_.size()) - 1; i >= 0; --i) ids_[vocab_[i]] = i;  // first id wins
  // Looks up a token the rest of the class can't do without; the constructor throws when it is
  // absent, so no Tokenizer exists with such an id unset.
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
  // Vocabularies name this token in one of two ways. The first may be missing, but then the second
  // is required.
  no_speech_ = id_of("<|nospeech|>").value_or(-1);
  if (no_speech_ < 0) no_speech_ = need("<|nocaptions|>");
  no_timestamps_ = need("<|notimestamps|>");
  timestamp_begin_ = need("<|0.00|>");
  // The language tokens are sought between these two ids, so both must be resolved before this
  // loop. "<|en|>" is 6 bytes long, and taking 2 from the fourth-last count (6 - 4) at offset 2
  // leaves "en".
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
  // The inverse of byte_to_char(): 256 + 68 = 324 entries cover its highest value, 323. Entries
  // left at -1 are characters the table never produces, such as the plain space.
  static const std::array<int, 324> char_to_byte = [] {
    std::array<int, 324> t{};
    t.fill(-1);
    for (int b = 0; b < 256; ++b) t[byte_to_char()[b]] = b;
    return t;
  }();
  std::string bytes;
  for (int id : ids) {
    // Ids from eot upwards are skipped, which keeps timestamps and other special tokens out of the
    // text; out-of-range ids are ignored rather than reported.
    if (id < 0 || id >= eot_ || id >= size()) continue;
    const std::string& t = vocab_[id];
    std::size_t i = 0;
    while (i < t.size()) {
      std::size_t start = i;
      const char32_t cp = base::decode_next(t, i);
      if (cp < char_to_byte.size() && char_to_byte[cp] >= 0) {
        bytes += static_cast<char>(char_to_byte[cp]);
      } else {
        bytes.append(t, start, i - start);  // not a byte character: keep as is
      }
    }
  }
  // Repaired only after all tokens are joined: a character's bytes may be spread over several
  // tokens, and fixing each token alone would destroy it.
  return utf8_lossy(bytes);
}

std::vector<int> Tokenizer::encode(std::string_view text) const {
  std::vector<int> ids;
  std::vector<std::string> parts;
  std::vector<int> ranks;  // ranks[k]: id of parts[k] + parts[k + 1] when it is a BPE token
  // A token's id serves as its merge priority, lower first. Joined strings that are special tokens
  // don't count, so text can't merge into one.
  const auto rank = [&](const std::string& joined) {
    auto id = id_of(joined);
    return id && *id < eot_ ? *id : -1;
  };
  for (const std::string& word : pre_tokenize(text)) {
    parts.clear();
    // Starts with one part per byte, not per character: a two-byte letter such as é begins as two
    // parts.
    for (unsigned char b : word) parts.push_back(bytes_to_token_string(std::string(1, static_cast<char>(b))));
    ranks.assign(parts.size(), -1);
    for (std::size_t k = 0; k + 1 < parts.size(); ++k) ranks[k] = rank(parts[k] + parts[k + 1]);
    while (parts.size() > 1) {
      std::size_t best = parts.size();
      for (std::size_t k = 0; k + 1 < parts.size(); ++k) {
        // The strict comparison makes the leftmost of equal pairs merge first.
        if (ranks[k] >= 0 && (best == parts.size() || ranks[k] < ranks[best])) best = k;
      }
      if (best == parts.size()) break;
      parts[best] += parts[best + 1];
      parts.erase(parts.begin() + static_cast<std::ptrdiff_t>(best) + 1);
      // Parts and ranks must stay the same length. When b and c merge in a, b, c, d, the old rank
      // of c + d is removed, and only bc + d and a + bc need a new lookup; the last part's rank is
      // -1 as it has no right neighbour.
      ranks.erase(ranks.begin() + static_cast<std::ptrdiff_t>(best) + 1);
      ranks[best] = best + 1 < parts.size() ? rank(parts[best] + parts[best + 1]) : -1;
      if (best > 0) ranks[best - 1] = rank(parts[best - 1] + parts[best]);
    }
    for (const std::string& part : parts) {
      auto id = id_of(part);
      // Merged parts are known tokens, so this can only be a single byte the vocabulary doesn't
      // have.
      if (!id) throw EngineError("the vocabulary has no token for '" + part + "'");
      ids.push_back(*id);
    }
  }
  return ids;
}

std::vector<int> Tokenizer::prompt_tokens(std::string_view text) const {
  // The space in front gives the first word the same tokens as a word inside a sentence. Blank
  // text still encodes that lone space, so the result isn't empty.
  return encode(" " + std::string(base::trim(text)));
}

std::vector<int> Tokenizer::non_speech_tokens() const {
  // Symbols that are never speech; a symbol counts when it (or it with a
  // leading space) is a single token. Music signs count by their first token.
  static const char* const SYMBOLS[] = {"\"",
                                        "#",
                                        "(",
                                        ")",
                                        "*",
                                        "+",
                                        "/",
                                        ":",
                                        ";",
                                        "<",
                                        "=",
                                        ">",
                                        "@",
                                        "[",
                                        "\\",
                                        "]",
                                        "^",
                                        "_",
                                        "`",
                                        "{",
                                        "|",
                                        "}",
                                        "~",
                                        "\xE3\x80\x8C",
                                        "\xE3\x80\x8D",
                                        "\xE3\x80\x8E",
                                        "\xE3\x80\x8F",
                                        "<<",
                                        ">>",
                                        "<<<",
                                        ">>>",
                                        "--",
                                        "---",
                                        "-(",
                                        "-[",
                                        "('",
                                        "(\"",
                                        "((",
                                        "))",
                                        "(((",
                                        ")))",
                                        "[[",
                                        "]]",
                                        "{{",
                                        "}}",
                                        "\xE2\x99\xAA\xE2\x99\xAA",
                                        "\xE2\x99\xAA\xE2\x99\xAA\xE2\x99\xAA"};
  static const char* const MUSIC[] = {"\xE2\x99\xA9", "\xE2\x99\xAA", "\xE2\x99\xAB", "\xE2\x99\xAC",
                                      "\xE2\x99\xAD", "\xE2\x99\xAE", "\xE2\x99\xAF"};
  std::set<int> result;
  auto whole = [&](const std::string& text) { return id_of(bytes_to_token_string(text)); };
  // The first token of text: the longest vocabulary entry that starts it.
  auto first = [&](const std::string& text) -> std::optional<int> {
    // Shortens by bytes, not characters, so a three-byte music sign may be matched by its first
    // two bytes or one. The token found can then also begin other characters.
    for (std::size_t len = text.size(); len > 0; --len) {
      if (auto id = whole(text.substr(0, len))) return id;
    }
    return std::nullopt;
  };
  // The hyphen and apostrophe are looked up only with a space in front; SYMBOLS doesn't list them
  // bare, which leaves them usable inside words.
  if (auto id = first(" -")) result.insert(*id);
  if (auto id = first(" '")) result.insert(*id);
  auto with_space = [](const char* s) {
    std::string t(1, ' ');
    t.append(s);
    return t;
  };
  // A symbol that takes several tokens is passed over, since suppressing its pieces would also
  // block other text.
  for (const char* s : SYMBOLS) {
    if (auto id = whole(s)) result.insert(*id);
    if (auto id = whole(with_space(s))) result.insert(*id);
  }
  for (const char* s : MUSIC) {
    if (auto id = first(s)) result.insert(*id);
    if (auto id = first(with_space(s))) result.insert(*id);
  }
  // The set removes ids reached by more than one route and returns them in ascending order.
  return {result.begin(), result.end()};
}

}  // namespace nalfor::whisper
