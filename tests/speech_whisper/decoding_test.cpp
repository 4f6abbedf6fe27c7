// Tokens to text and text to tokens, special tokens and the logit rules.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "speech/whisper/decoding/logit_rules.h"
#include "speech/whisper/decoding/tokenizer.h"
#include "speech/whisper/model_files/model_config.h"
#include "test_support.h"

namespace nalfor::whisper {
namespace {

// A small vocabulary with the special tokens in Whisper's order.
std::vector<std::string> small_vocab() {
  std::vector<std::string> v = {"\xC4\xA0hello",
                                "w",
                                "orld",
                                "\xC3\x83",
                                "\xC2\xA9",
                                "\xC3\xA2\xC4\xAB",
                                "\xC4\x8A",
                                "<|endoftext|>",
                                "<|startoftranscript|>",
                                "<|en|>",
                                "<|de|>",
                                "<|translate|>",
                                "<|transcribe|>",
                                "<|startoflm|>",
                                "<|startofprev|>",
                                "<|nocaptions|>",
                                "<|notimestamps|>",
                                "<|0.00|>",
                                "<|0.02|>",
                                "<|0.04|>"};
  return v;
}

TEST(Tokenizer, FindsSpecialTokensByTheirStrings) {
  Tokenizer t(small_vocab(), "test");
  EXPECT_EQ(t.eot(), 7);
  EXPECT_EQ(t.sot(), 8);
  EXPECT_EQ(t.no_speech(), 15);  // <|nocaptions|> stands in for <|nospeech|>
  EXPECT_EQ(t.no_timestamps(), 16);
  EXPECT_EQ(t.timestamp_begin(), 17);
  ASSERT_EQ(t.languages().size(), 2u);
  EXPECT_EQ(*t.language_token("de"), 10);
  EXPECT_FALSE(t.language_token("xx"));
  EXPECT_FALSE(t.multilingual());  // by the vocabulary's size, as Whisper tells them apart
}

TEST(Tokenizer, DecodesByteLevelTokensToUtf8) {
  Tokenizer t(small_vocab(), "test");
  EXPECT_EQ(t.decode({0, 1, 2}), " helloworld");
  // "Ã" + "©" are the bytes C3 A9: é, split over two tokens.
  EXPECT_EQ(t.decode({0, 3, 4}), " hello\xC3\xA9");
  // Specials and timestamps are left out, wherever they are.
  EXPECT_EQ(t.decode({8, 17, 0, 7, 1}), " hellow");
  // "âī" is E2 8B (a cut-off 3-byte sequence), then Ċ = newline: one U+FFFD.
  EXPECT_EQ(t.decode({5, 6}), "\xEF\xBF\xBD\n");
}

TEST(Tokenizer, Utf8LossyReplacesMaximalInvalidSubsequences) {
  EXPECT_EQ(utf8_lossy("a\xFF"
                       "b"),
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(utf8_lossy("\xE2\x82"), "\xEF\xBF\xBD");                              // one truncated sequence
  EXPECT_EQ(utf8_lossy("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogates
  EXPECT_EQ(utf8_lossy("\xF0\x9F\x98\x80"), "\xF0\x9F\x98\x80");
}

// GPT-2's split pattern, cases as the regex module splits them.
TEST(Tokenizer, PreTokenizeSplitsAsGpt2) {
  const std::pair<const char*, std::vector<std::string>> cases[] = {
      {"Hello world", {"Hello", " world"}},
      {"don't we'll I'M they're", {"don", "'t", " we", "'ll", " I", "'", "M", " they", "'re"}},
      {"a  b", {"a", " ", " b"}},
      {"a\n\n b", {"a", "\n\n", " b"}},
      {"a\tb", {"a", "\t", "b"}},
      {"end  ", {"end", "  "}},
      {"  lead", {" ", " lead"}},
      {"3.14 km\xC2\xB2 \xC2\xBD", {"3", ".", "14", " km", "\xC2\xB2", " \xC2\xBD"}},
      {"!!'s ?", {"!!'", "s", " ?"}},
      {"na\xC3\xAFve caf\xC3\xA9", {"na\xC3\xAFve", " caf\xC3\xA9"}},
      // Combining marks are neither letters nor numbers: a Devanagari word
      // falls apart at its vowel signs, an accent after its letter.
      {"\xE0\xA4\xB9\xE0\xA4\xBF\xE0\xA4\xA8\xE0\xA5\x8D\xE0\xA4\xA6\xE0\xA5\x80",
       {"\xE0\xA4\xB9", "\xE0\xA4\xBF", "\xE0\xA4\xA8", "\xE0\xA5\x8D", "\xE0\xA4\xA6", "\xE0\xA5\x80"}},
      {"e\xCC\x81", {"e", "\xCC\x81"}},
      // Japanese without spaces, an ideographic space, Arabic digits and letters.
      {"\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE3\x81\xA7\xE3\x81\x99\xE3\x80\x82",
       {"\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE3\x81\xA7\xE3\x81\x99", "\xE3\x80\x82"}},
      {"x\xE3\x80\x80y", {"x", "\xE3\x80\x80", "y"}},
      {"\xD9\xA3\xD9\xA4 \xD9\x85\xD8\xB1\xD8\xAD\xD8\xA8\xD8\xA7",
       {"\xD9\xA3\xD9\xA4", " \xD9\x85\xD8\xB1\xD8\xAD\xD8\xA8\xD8\xA7"}},
      {"", {}},
  };
  for (const auto& [text, words] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(pre_tokenize(text), words);
  }
}

// The 256 byte tokens in GPT-2's order, a few merges ranked by their ids,
// then the special tokens.
Tokenizer bpe_tokenizer() {
  std::vector<std::string> v;
  for (int pass = 0; pass < 2; ++pass) {
    for (int b = 0; b < 256; ++b) {
      const bool printable = (b >= 33 && b <= 126) || (b >= 161 && b <= 172) || (b >= 174 && b <= 255);
      if (printable == (pass == 0)) v.push_back(bytes_to_token_string(std::string(1, static_cast<char>(b))));
    }
  }
  for (const char* merge :
       {" t", "he", " the", "ll", "lo", "\xC3\xA9", "\xE6\x97", "\xE6\x97\xA5", " c", "af", " caf", "'t", "on"}) {
    v.push_back(bytes_to_token_string(merge));
  }
  for (const char* special : {"<|endoftext|>", "<|startoftranscript|>", "<|en|>", "<|translate|>", "<|transcribe|>",
                              "<|startoflm|>", "<|startofprev|>", "<|nocaptions|>", "<|notimestamps|>", "<|0.00|>"}) {
    v.push_back(special);
  }
  return Tokenizer(std::move(v), "test");
}

// An initial prompt's tokens: one space, the text without its surrounding
// white space, and in each word the lowest-ranked pair merged first.
TEST(Tokenizer, PromptTokensAsFasterWhisperMakesThem) {
  const Tokenizer t = bpe_tokenizer();
  std::string long_text;
  std::vector<std::string> long_pieces;
  for (int i = 0; i < 300; ++i) {
    long_text += "the ";
    long_pieces.push_back(" the");
  }
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {"", {" "}},  // faster-whisper's "" is a lone space
      {" \t\n", {" "}},
      {"the", {" the"}},
      {"  the \r\n", {" the"}},
      {"\xE3\x80\x80the\xC2\xA0", {" the"}},  // Unicode spaces around it go too
      {"the  the", {" the", " ", " the"}},
      // "he" (rank 257) before "ll" (259) before "lo" (260); "hell" is no token.
      {"hello", {" ", "he", "ll", "o"}},
      {"don't", {" ", "d", "on", "'t"}},
      // Multi-byte characters merge by their bytes; bytes without a merge stay.
      {"caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC", {" caf", "\xC3\xA9", " ", "\xE6\x97\xA5", "\xE6", "\x9C", "\xAC"}},
      {long_text, long_pieces},  // every token: the window keeps the last ones
  };
  for (const auto& [text, pieces] : cases) {
    SCOPED_TRACE(text.substr(0, 40));
    std::vector<std::string> got;
    for (int id : t.prompt_tokens(text)) got.push_back(t.token(id));
    std::vector<std::string> want;
    for (const auto& p : pieces) want.push_back(bytes_to_token_string(p));
    EXPECT_EQ(got, want);
  }
}

// On a generated model's vocabulary: text comes back from its tokens, and
// whole words (non-ASCII ones too) become single tokens.
TEST(Tokenizer, EncodingRoundTripsOnTheGeneratedVocabulary) {
  const auto dir = test::model_dir("ml1");
  if (!test::have(dir / "vocabulary.json")) GTEST_SKIP() << "no generated model";
  Tokenizer t(read_vocabulary(dir), "ml1");
  for (const char* text : {" Hello world, the people's names: Nalfor and Dr. Smith!",
                           " Caf\xC3\xA9 na\xC3\xAFve Stra\xC3\x9F"
                           "e, \xE6\x97\xA5\xE6\x9C\xAC und "
                           "\xD0\xBF\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82 \xE2\x80\x94 \xC3\xBC"
                           "ber",
                           "3.14 km\xC2\xB2\n\n  x\t<|endoftext|>"}) {
    SCOPED_TRACE(text);
    const auto ids = t.encode(text);
    EXPECT_EQ(t.decode(ids), text);
    for (int id : ids) EXPECT_LT(id, t.eot());
  }
  for (const char* word :
       {" hello", " caf\xC3\xA9", " \xE6\x97\xA5\xE6\x9C\xAC", " \xD0\xBF\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82"}) {
    SCOPED_TRACE(word);
    EXPECT_EQ(t.encode(word), std::vector<int>{*t.id_of(bytes_to_token_string(word))});
  }
}

// The symbol list found from the vocabulary equals the one the model's
// config.json was written with (less the task and special ids).
TEST(Tokenizer, NonSpeechTokensMatchTheGeneratedConfig) {
  const auto dir = test::model_dir("ml1");
  if (!test::have(dir / "config.json")) GTEST_SKIP() << "no generated model";
  Tokenizer t(read_vocabulary(dir), "ml1");
  EXPECT_TRUE(t.multilingual());
  EXPECT_EQ(t.eot(), 50257);
  EXPECT_EQ(*t.language_token("en"), 50259);
  std::vector<int> want;
  for (int id : read_model_config(dir).suppress_ids) {
    if (id < t.eot()) want.push_back(id);
  }
  EXPECT_EQ(t.non_speech_tokens(), want);

  Tokenizer en(read_vocabulary(test::model_dir("en2")), "en2");
  EXPECT_FALSE(en.multilingual());
  EXPECT_EQ(en.eot(), 50256);
  EXPECT_EQ(en.timestamp_begin(), 50363);
}

// Vocabulary: text 0..9, eot 10, no_timestamps 11, timestamps 12..19.
struct RuleCase {
  const char* what;
  std::vector<int> generated;
  std::vector<float> logits;  // empty: all zero
  std::vector<int> allowed;
};

TEST(LogitRules, TimestampRules) {
  LogitRules r;
  r.eot = 10;
  r.no_timestamps = 11;
  r.timestamp_begin = 12;
  r.max_initial_timestamp_index = 2;
  r.suppress = {3};
  r.suppress_begin = {10};
  std::vector<float> text_wins(20, 0.0f);
  text_wins[5] = 10.0f;
  std::vector<float> eot_wins(20, 0.0f);
  eot_wins[10] = 10.0f;
  std::vector<float> stamps_win(20, 0.0f);
  for (int i = 12; i < 20; ++i) stamps_win[i] = 3.0f;
  const RuleCase cases[] = {
      {"first step: a timestamp up to the initial limit", {}, {}, {12, 13, 14}},
      {"after text: text, eot or a later timestamp",
       {13, 5},
       text_wins,
       {0, 1, 2, 4, 5, 6, 7, 8, 9, 10, 14, 15, 16, 17, 18, 19}},
      {"a lone timestamp after text: eot or a timestamp not earlier", {13, 5, 15}, eot_wins, {10, 15, 16, 17, 18, 19}},
      {"a closed pair: text or eot", {13, 5, 15, 15}, {}, {0, 1, 2, 4, 5, 6, 7, 8, 9, 10}},
      {"timestamps together more likely than any text: a timestamp", {13, 5}, stamps_win, {14, 15, 16, 17, 18, 19}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<float> logits = c.logits.empty() ? std::vector<float>(20, 0.0f) : c.logits;
    r.apply(logits.data(), 20, c.generated);
    std::vector<int> allowed;
    for (int i = 0; i < 20; ++i) {
      if (logits[i] != -std::numeric_limits<float>::infinity()) allowed.push_back(i);
    }
    EXPECT_EQ(allowed, c.allowed);
  }
  // Without timestamps only the suppression lists apply.
  r.timestamps = false;
  std::vector<float> logits(20, 0.0f);
  r.apply(logits.data(), 20, {});
  EXPECT_TRUE(std::isinf(logits[3]) && std::isinf(logits[10]));
  EXPECT_FALSE(std::isinf(logits[11]) || std::isinf(logits[0]));
}

}  // namespace
}  // namespace nalfor::whisper
