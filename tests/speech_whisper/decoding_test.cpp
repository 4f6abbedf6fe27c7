// Tokens to text, special tokens and the logit rules.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "speech/whisper/decoding/logit_rules.h"
#include "speech/whisper/decoding/tokenizer.h"
#include "speech/whisper/model_files/model_config.h"
#include "test_support.h"

namespace nalfor::whisper {
namespace {

// A small vocabulary with the special tokens in Whisper's order.
std::vector<std::string> small_vocab() {
  std::vector<std::string> v = {"\xC4\xA0hello", "w", "orld", "\xC3\x83", "\xC2\xA9", "\xC3\xA2\xC4\xAB", "\xC4\x8A",
                                "<|endoftext|>", "<|startoftranscript|>", "<|en|>", "<|de|>", "<|translate|>",
                                "<|transcribe|>", "<|startoflm|>", "<|startofprev|>", "<|nocaptions|>",
                                "<|notimestamps|>", "<|0.00|>", "<|0.02|>", "<|0.04|>"};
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
  EXPECT_EQ(utf8_lossy("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(utf8_lossy("\xE2\x82"), "\xEF\xBF\xBD");               // one truncated sequence
  EXPECT_EQ(utf8_lossy("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogates
  EXPECT_EQ(utf8_lossy("\xF0\x9F\x98\x80"), "\xF0\x9F\x98\x80");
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
      {"after text: text, eot or a later timestamp", {13, 5}, text_wins, {0, 1, 2, 4, 5, 6, 7, 8, 9, 10, 14, 15, 16, 17, 18, 19}},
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
