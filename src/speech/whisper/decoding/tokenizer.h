#pragma once
// Whisper's tokens: the special tokens found by their strings in the
// vocabulary, the language tokens, and byte-level BPE both ways.
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace nalfor::whisper {

class Tokenizer {
 public:
  // Throws EngineError (naming `source`) when a required special token is missing.
  Tokenizer(std::vector<std::string> vocabulary, const std::string& source);

  int eot() const { return eot_; }
  int sot() const { return sot_; }
  int translate() const { return translate_; }
  int transcribe() const { return transcribe_; }
  int sot_lm() const { return sot_lm_; }
  int sot_prev() const { return sot_prev_; }
  int no_speech() const { return no_speech_; }
  int no_timestamps() const { return no_timestamps_; }
  int timestamp_begin() const { return timestamp_begin_; }
  int size() const { return static_cast<int>(vocab_.size()); }
  bool multilingual() const { return multilingual_; }

  // "<|en|>" -> its id, for codes the vocabulary has.
  std::optional<int> language_token(const std::string& code) const;
  // The language tokens in id order, with their codes.
  const std::vector<std::pair<int, std::string>>& languages() const { return languages_; }

  bool is_timestamp(int id) const { return id >= timestamp_begin_; }
  const std::string& token(int id) const { return vocab_.at(id); }
  std::optional<int> id_of(const std::string& token) const;

  // Text of the ids below eot, bytes decoded as UTF-8 with U+FFFD for invalid
  // sequences.
  std::string decode(const std::vector<int>& ids) const;

  // Byte-level BPE as GPT-2 does it: the text cut into words (pre_tokenize),
  // then in each word the adjacent pair whose joined token has the lowest id
  // merged until no pair is a token. Ill-formed UTF-8 is read with U+FFFD.
  std::vector<int> encode(std::string_view text) const;
  // An initial prompt's tokens as faster-whisper makes them: the text without
  // its surrounding white space, after one space.
  std::vector<int> prompt_tokens(std::string_view text) const;

  // Ids of symbol tokens that are not speech (brackets, music signs, ...),
  // found from the vocabulary alone.
  std::vector<int> non_speech_tokens() const;

 private:
  std::vector<std::string> vocab_;
  std::unordered_map<std::string, int> ids_;
  std::vector<std::pair<int, std::string>> languages_;
  int eot_ = -1, sot_ = -1, translate_ = -1, transcribe_ = -1, sot_lm_ = -1, sot_prev_ = -1;
  int no_speech_ = -1, no_timestamps_ = -1, timestamp_begin_ = -1;
  bool multilingual_ = false;
};

// GPT-2's word split: 's 't 're 've 'm 'll 'd, then runs of letters, of
// numbers or of other characters (each with at most one space in front), then
// white space (a run before a word leaves its last space to the word). Letters
// and numbers are as base::is_letter and base::is_number tell them.
std::vector<std::string> pre_tokenize(std::string_view text);

// Bytes to UTF-8 text, each maximal invalid subsequence replaced by U+FFFD.
std::string utf8_lossy(const std::string& bytes);

// The GPT-2 byte <-> character table: the token-string form of a byte string.
std::string bytes_to_token_string(const std::string& bytes);

}  // namespace nalfor::whisper
