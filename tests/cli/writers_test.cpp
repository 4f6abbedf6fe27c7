// The output formats, exactly, on a hand-made transcription.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "cli/writers.h"

namespace nalfor::cli {
namespace {

// Three segments chosen for the writers' special cases: plain text, a blank one, and one whose
// text holds cue and markup characters. Probabilities such as 0.875 and 0.0625 are exact in
// binary, so the JSON test can compare them with plain equality.
whisper::Transcription sample() {
  whisper::Transcription t;
  t.info.language = "de";
  t.info.language_probability = 0.875;
  t.info.duration = 3730.0;
  t.segments = {
      {0.0, 2.5, " Hello world.", {50364, 2425, 1002}, -0.25, 0.125},
      {2.5, 2.5, "   ", {}, -1.0, 0.5},  // nothing said: no line, no cue
      {3725.0004, 3727.9996, " a --> b <i>&\n", {7, 8}, -0.5, 0.0625},
  };
  return t;
}

// Rounding is done on the whole time before it is split: 59.9995 s is 59999.5 ms, which becomes
// 60000 and so one full minute, never 60 seconds. Negative and NaN times give zero, and hours grow
// past two digits.
TEST(Writers, TimestampsRoundToMillisecondsAndCarry) {
  struct Case {
    double seconds;
    char marker;
    const char* want;
  };
  const Case cases[] = {
      {0.0, ',', "00:00:00,000"},
      {-1.5, ',', "00:00:00,000"},
      {std::numeric_limits<double>::quiet_NaN(), '.', "00:00:00.000"},
      {1.2344, '.', "00:00:01.234"},
      {59.9995, ',', "00:01:00,000"},  // rounding carries into the minutes
      {3599.999, '.', "00:59:59.999"},
      {360000.0, ',', "100:00:00,000"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_timestamp(c.seconds, c.marker), c.want) << c.seconds;
}

TEST(Writers, TextSrtAndVttDocuments) {
  const auto t = sample();
  EXPECT_EQ(write_txt(t, "\n"), "Hello world.\na --> b <i>&\n");
  // The blank segment uses up no number, so the third segment is cue 2. SRT has no escapes here:
  // the arrow in the text is shortened to -> so that it cannot be read as a timing line, while
  // markup is kept. 3725.0004 s rounds to 01:02:05,000.
  EXPECT_EQ(write_srt(t, "\n"),
            "1\n00:00:00,000 --> 00:00:02,500\nHello world.\n\n"
            "2\n01:02:05,000 --> 01:02:08,000\na -> b <i>&\n\n");
  // WebVTT escapes &, < and > instead, which also breaks up the arrow, and its cues carry no
  // numbers.
  EXPECT_EQ(write_vtt(t, "\r\n"),
            "WEBVTT\r\n\r\n"
            "00:00:00.000 --> 00:00:02.500\r\nHello world.\r\n\r\n"
            "01:02:05.000 --> 01:02:08.000\r\na --&gt; b &lt;i&gt;&amp;\r\n\r\n");

  // Nothing transcribed: empty text and cue lists, a valid WebVTT header.
  whisper::Transcription none;
  EXPECT_EQ(write_txt(none, "\n"), "");
  EXPECT_EQ(write_srt(none, "\n"), "");
  EXPECT_EQ(write_vtt(none, "\n"), "WEBVTT\n\n");

  // A segment that ends before it starts still gives a well-formed cue.
  whisper::Transcription backwards;
  backwards.segments = {{5.0, 4.0, "x", {}, 0.0, 0.0}};
  // The end is raised to the start, 5 s, giving a cue of no length.
  EXPECT_EQ(write_srt(backwards, "\n"), "1\n00:00:05,000 --> 00:00:05,000\nx\n\n");
}

TEST(Writers, EachFormatHasItsWriter) {
  const auto t = sample();
  EXPECT_EQ(write_output(OutputFormat::txt, t, "f", true, "\n"), write_txt(t, "\n"));
  EXPECT_EQ(write_output(OutputFormat::srt, t, "f", true, "\n"), write_srt(t, "\n"));
  EXPECT_EQ(write_output(OutputFormat::vtt, t, "f", true, "\n"), write_vtt(t, "\n"));
  // JSON is the one format whose direct writer also takes the file name and the one-line flag, so
  // both must be passed on.
  EXPECT_EQ(write_output(OutputFormat::json, t, "f", false, "\r\n"), write_json(t, "f", false, "\r\n"));
}

TEST(Writers, JsonHoldsEveryFieldAndSurvivesBrokenUtf8) {
  auto t = sample();
  // The first two bytes of a three-byte character; they must come out as a single U+FFFD, since
  // JSON text has to be valid UTF-8.
  t.segments[1].text = " \xE4\xB8";  // a character cut in half by a token boundary
  const std::string indented = write_json(t, "talk.wav", false, "\r\n");
  const std::string line = write_json(t, "talk.wav", true, "\n");

  // Every line break of the file form is CR LF; the stdout form is one line.
  for (std::size_t i = indented.find('\n'); i != std::string::npos; i = indented.find('\n', i + 1)) {
    ASSERT_EQ(indented[i - 1], '\r') << "at " << i;
  }
  // The first line feed is also the last character, so the document has no other.
  EXPECT_EQ(line.find('\n'), line.size() - 1);
  EXPECT_EQ(nlohmann::json::parse(indented), nlohmann::json::parse(line));

  const auto doc = nlohmann::json::parse(line);
  EXPECT_EQ(doc["file"], "talk.wav");
  EXPECT_EQ(doc["language"], "de");
  EXPECT_EQ(doc["language_probability"], 0.875);
  EXPECT_EQ(doc["duration"], 3730.0);
  ASSERT_EQ(doc["segments"].size(), 3u);
  const auto& s0 = doc["segments"][0];
  EXPECT_EQ(s0["id"], 0);
  EXPECT_EQ(s0["start"], 0.0);
  EXPECT_EQ(s0["end"], 2.5);
  EXPECT_EQ(s0["text"], " Hello world.");
  EXPECT_EQ(s0["tokens"], (std::vector<int>{50364, 2425, 1002}));
  EXPECT_EQ(s0["avg_logprob"], -0.25);
  EXPECT_EQ(s0["no_speech_prob"], 0.125);
  // Ids count the blank segment too, unlike cue numbers: the third segment has id 2 because
  // counting starts at 0.
  EXPECT_EQ(doc["segments"][2]["id"], 2);
  EXPECT_EQ(doc["segments"][1]["text"], " \xEF\xBF\xBD");  // U+FFFD
  // Searching backwards from position 0 can match only at the start, so this tests a prefix. The
  // segment texts are joined as they are, without the first one's leading space.
  EXPECT_EQ(doc["text"].get<std::string>().rfind("Hello world. \xEF\xBF\xBD a --> b", 0), 0u);
}

}  // namespace
}  // namespace nalfor::cli
