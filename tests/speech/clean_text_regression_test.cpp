// Texts that once made the cleaning misbehave.
#include <gtest/gtest.h>

#include <string>

#include "speech/transcriber.h"

namespace speech = nalfor::speech;

// Each unmatched opener searched the rest of the text again: a long run of them
// (a decoding loop can repeat "(" or "[") took quadratic time.
TEST(CleanTextRegression, ALongRunOfUnmatchedOpenersIsCleanedInOnePass) {
  std::string text;
  for (int i = 0; i < 300000; ++i) text += "[(x";
  EXPECT_EQ(speech::clean_text(text), text);
  // The same run followed by closers on the last line still removes groups.
  EXPECT_EQ(speech::clean_text("a [\n" + text + "] b"), "a [ b");
}
