// nalfor-transcribe in-process on a generated model: the reference's greedy
// tokens, a file written per input, bad input, and a size name
// downloaded from the loopback model server.
#include <gtest/gtest.h>

#include <algorithm>

#include "cli/writers.h"
#include "cli_test_support.h"
#include "platform/environment.h"
#include "speech/model_download.h"
#include "base/utf8.h"
#include "support/files.h"
#include "support/loopback_hub.h"
#include "support/scratch_dir.h"

namespace nalfor::cli {
namespace {
namespace fs = std::filesystem;
using test::greedy_args;
using test::run_cli;

// Takes the base arguments by value, so callers can extend a shared list without changing it.
std::vector<std::string> with(std::vector<std::string> args, std::initializer_list<std::string> more) {
  args.insert(args.end(), more);
  return args;
}

// Cuts at each eol and drops it; "a\nb\n" gives a and b. A rest without a line end is reported as
// a failure and is not in the result.
std::vector<std::string> split_lines(const std::string& text, const std::string& eol) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  for (std::size_t end; (end = text.find(eol, at)) != std::string::npos; at = end + eol.size()) {
    lines.push_back(text.substr(at, end - at));
  }
  EXPECT_EQ(at, text.size()) << "the last line has no line end";
  return lines;
}

// Has to be a macro: GTEST_SKIP returns from the function it stands in, so inside a helper it
// would leave only the helper and the test would go on.
#define REQUIRE_DATA() \
  if (!test::have_data()) GTEST_SKIP() << "no generated model and reference (needs /usr/bin/python3 with numpy)"

// Tokens and text must match exactly, while times and probabilities get a small tolerance because
// floating-point results may differ slightly between engines.
TEST(Transcribe, GreedyJsonMatchesTheReferenceTokens) {
  REQUIRE_DATA();
  const auto want = test::greedy_reference();
  const auto got = run_cli(with(greedy_args(), {"--output-format", "json", test::speech_wav().string()}));
  ASSERT_EQ(got.code, 0) << got.err;
  // Parsing the whole of standard output also proves that nothing but the JSON document was
  // written there.
  const auto doc = nlohmann::json::parse(got.out);
  EXPECT_EQ(doc["file"], test::speech_wav().string());
  EXPECT_EQ(doc["language"], want["language"]);
  EXPECT_NEAR(doc["language_probability"].get<double>(), want["language_probability"].get<double>(), 1e-3);
  EXPECT_NEAR(doc["duration"].get<double>(), 7.0, 1e-9);
  // Both checks must stop the test: the loop indexes the two lists side by side, and with no
  // segments it would pass without comparing anything.
  ASSERT_EQ(doc["segments"].size(), want["segments"].size());
  ASSERT_FALSE(doc["segments"].empty());
  for (std::size_t i = 0; i < doc["segments"].size(); ++i) {
    const auto& g = doc["segments"][i];
    const auto& w = want["segments"][i];
    EXPECT_EQ(g["tokens"], w["tokens"]) << "segment " << i;
    EXPECT_EQ(g["text"], w["text"]) << "segment " << i;
    EXPECT_NEAR(g["start"].get<double>(), w["start"].get<double>(), 1e-6) << "segment " << i;
    EXPECT_NEAR(g["end"].get<double>(), w["end"].get<double>(), 1e-6) << "segment " << i;
    EXPECT_NEAR(g["avg_logprob"].get<double>(), w["avg_logprob"].get<double>(), 1e-3) << "segment " << i;
    EXPECT_NEAR(g["no_speech_prob"].get<double>(), w["no_speech_prob"].get<double>(), 1e-4) << "segment " << i;
  }
  // Progress and timing go to standard error only.
  for (const char* part : {"loaded in", "7.00 s of audio", "encoder", "tokens/s", "real-time factor", "peak memory"}) {
    EXPECT_NE(got.err.find(part), std::string::npos) << part << " in:\n" << got.err;
  }
}

// Writes through --output-dir and rebuilds the expected SRT from the reference, so numbering,
// timestamps and line ends are compared byte for byte.
TEST(Transcribe, OutputDirGetsACrLfFileNamedAfterTheInput) {
  REQUIRE_DATA();
  const auto want = test::greedy_reference();
  const test_support::ScratchDir scratch("cli_formats");
  const fs::path out = scratch / "new" / "folder";
  // A name outside ASCII: arguments and file names are UTF-8 on every system.
  const fs::path input = out.parent_path() / platform::path_from_utf8("gr\xC3\xBC\xC3\x9F e.wav");
  const std::string input_arg = platform::path_to_utf8(input);
  // Creates only the parent, new, to hold the input. The output folder below it does not exist
  // yet, so the run has to create it.
  fs::create_directories(input.parent_path());
  fs::copy_file(test::speech_wav(), input);

  const auto got = run_cli(with(greedy_args(), {"--output-format", "srt", "--output-dir", out.string(), input_arg}));
  ASSERT_EQ(got.code, 0) << got.err;
  // With an output directory the text goes to the file and standard output stays empty.
  EXPECT_EQ(got.out, "");
  // The output name is the input's name with .wav replaced by .srt.
  const std::string srt = test_support::read_file(out / platform::path_from_utf8("gr\xC3\xBC\xC3\x9F e.srt"));

  // The reference's segments as cues, every line ended by CR LF.
  std::string expected;
  int number = 0;
  for (const auto& s : want["segments"]) {
    const std::string line(base::trim(s["text"].get<std::string>()));
    // Skipped before the number is raised, so blank segments leave no gap in the cue numbers.
    if (line.empty()) continue;
    const double start = s["start"], end = s["end"];
    expected += std::to_string(++number) + "\r\n" + format_timestamp(start, ',') + " --> " +
                format_timestamp(std::max(start, end), ',') + "\r\n" + line + "\r\n\r\n";
  }
  // Without this, a reference with no text would let an empty file pass.
  ASSERT_GT(number, 0);
  EXPECT_EQ(srt, expected);
}

// Bad inputs come first and good ones last, so the transcribed text at the end proves that the run
// went on after each failure.
TEST(Transcribe, BadFilesFailOneByOneWhileTheOthersRun) {
  REQUIRE_DATA();
  const test_support::ScratchDir scratch("cli_bad_files");
  const fs::path dir = scratch.path();
  struct Bad {
    const char* name;
    std::string bytes;  // empty: not created
    const char* message;
  };
  // The header is 44 bytes and promises 1000 bytes of samples. Cut to 200 bytes, the file keeps a
  // valid header but holds only 156 of them.
  std::string truncated = test::wav_bytes(1, 1, 16000, 16, 1000);
  truncated.resize(200);
  const Bad bad[] = {
      {"missing.wav", "", "no such file"},
      {"notes.wav", "just some text, not audio at all", "not a 16-bit PCM WAV file"},
      {"float.wav", test::wav_bytes(3, 1, 16000, 32, 64), "not a 16-bit PCM WAV file: not PCM"},
      {"8bit.wav", test::wav_bytes(1, 1, 16000, 8, 64), "not a 16-bit PCM WAV file: unsupported sample width"},
      {"cut.wav", truncated, "not a 16-bit PCM WAV file: data chunk longer than the file"},
      {"folder.wav", "", "not a 16-bit PCM WAV file: is a directory"},
  };
  std::vector<std::string> args = with(greedy_args(), {"--quiet"});
  for (const auto& b : bad) {
    if (!b.bytes.empty()) test_support::write_file(dir / b.name, b.bytes);
    // This entry has no bytes, so no file was written above; a directory with a .wav name takes
    // its place.
    if (std::string(b.name) == "folder.wav") fs::create_directories(dir / b.name);
    args.push_back((dir / b.name).string());
  }
  args.push_back(test::speech_wav().string());
  // An empty recording is no error: it has no text.
  test_support::write_file(dir / "empty.wav", test::wav_bytes(1, 2, 44100, 16, 0));
  args.push_back((dir / "empty.wav").string());

  const auto got = run_cli(args);
  // One failed input is enough for exit code 1, even though other files succeeded.
  EXPECT_EQ(got.code, 1);
  for (const auto& b : bad) {
    const std::string line = "nalfor-transcribe: " + (dir / b.name).string() + ": " + b.message;
    EXPECT_NE(got.err.find(line), std::string::npos) << b.message << " in:\n" << got.err;
  }
  // With --quiet each bad file gives exactly one line, six here, and neither the good nor the
  // empty recording adds another.
  EXPECT_EQ(split_lines(got.err, "\n").size(), std::size(bad)) << got.err;
  // The empty recording adds no blank line either: only the speech file's lines are on standard
  // output.
  EXPECT_EQ(split_lines(got.out, "\n"), test::reference_lines(test::greedy_reference()));
}

// Exit code 2 stands for a command line that cannot be used, 1 for a run that failed later. The
// model needs no generated data here, since no row gets as far as transcribing.
TEST(Transcribe, UsageAndModelErrorsGiveTheirExitCodes) {
  const test_support::ScratchDir scratch("cli_usage");
  const fs::path dir = scratch.path();
  const std::string wav = (dir / "a.wav").string();
  // 3200 bytes are 1600 samples of 16 bits, a tenth of a second at 16000 Hz.
  test_support::write_file(dir / "a.wav", test::wav_bytes(1, 1, 16000, 16, 3200));
  fs::create_directories(dir / "empty-model");
  struct Case {
    std::vector<std::string> args;
    int code;
    const char* message;
  };
  // The two a.wav inputs lie in different folders but would share one a.txt. The second is never
  // created, so the clash is reported as a usage error without it having to exist. The last row
  // names a real but empty folder: it passes the model choice and fails on loading, hence 1.
  const Case cases[] = {
      {{}, 2, "no input files"},
      {{"--frobnicate", wav}, 2, "unknown option --frobnicate"},
      {{wav, "--model"}, 2, "--model needs a value"},
      {{"--model", "smal", wav}, 2, "'smal' is neither a model size"},
      {{"--beam-size", "0", wav}, 2, "--beam-size needs a whole number of at least 1, not '0'"},
      {{"--beam-size", "2x", wav}, 2, "--beam-size needs a whole number"},
      {{"--threads", "-1", wav}, 2, "--threads needs a whole number of at least 0"},
      {{"--temperature", "-0.2", wav}, 2, "--temperature needs a number of 0 or more, not '-0.2'"},
      {{"--temperature", "warm", wav}, 2, "--temperature needs a number"},
      {{"--temperature", "nan", wav}, 2, "--temperature needs a number"},
      {{"--compute-type", "int4", wav}, 2, "--compute-type needs int8 or float32, not 'int4'"},
      {{"--output-format", "docx", wav}, 2, "--output-format needs txt, json, srt or vtt, not 'docx'"},
      {{"--language", "en-US", wav}, 2, "--language needs a language code"},
      {{"--no-vad=yes", wav}, 2, "--no-vad takes no value"},
      {{"--output-dir", (dir / "out").string(), wav, (dir / "b" / "a.wav").string()},
       2,
       "would both be written to a.txt"},
      {{"--model", (dir / "empty-model").string(), wav}, 1, "cannot load the model in"},
  };
  for (const auto& c : cases) {
    const auto got = run_cli(c.args, dir / "models");
    EXPECT_EQ(got.code, c.code) << c.message;
    EXPECT_NE(got.err.find(c.message), std::string::npos) << c.message << " in:\n" << got.err;
    EXPECT_EQ(got.out, "") << c.message;
    // Only usage errors point the user to --help; a model that fails to load is not a matter of
    // wrong options.
    if (c.code == 2) {
      EXPECT_NE(got.err.find("--help"), std::string::npos) << "usage reminder";
    }
  }
  const auto help = run_cli({"--help"});
  EXPECT_EQ(help.code, 0);
  EXPECT_EQ(help.err, "");
  EXPECT_EQ(help.out, std::string(help_text()));
}

// Three runs share one models folder: the first downloads base, the second must find it there, and
// the third asks for another model from an address that fails. The order matters, because the
// second relies on what the first left behind.
TEST(Transcribe, SizeNameIsDownloadedIntoTheModelsFolderWithProgress) {
  auto* server = test_support::LoopbackHub::get();
  if (!server) GTEST_SKIP() << "the loopback model server can't run here";
  if (!test::have_data()) GTEST_SKIP() << "no generated recording";
  const test_support::ScratchDir scratch("cli_download");
  const fs::path models = scratch.path();
  speech::DownloadOptions download;
  // The tag is unique for each use, which keeps this run's requests apart from those of other
  // tests.
  download.base_url = server->base("gen," + test_support::unique_tag());
  // Base is capitalised on purpose; the model must still be stored and found as base. Eight new
  // tokens at most keep decoding short, as the text itself is not compared.
  const std::vector<std::string> args = {"--model",     "Base", "--compute-type",   "float32", "--threads", "2",
                                         "--beam-size", "1",    "--max-new-tokens", "8"};

  const auto first = run_cli(with(args, {test::speech_wav().string()}), models, download);
  ASSERT_EQ(first.code, 0) << first.err;
  EXPECT_TRUE(speech::is_present("base", models));
  EXPECT_NE(first.err.find("Model base is not in " + models.string() + " yet: downloading it"), std::string::npos)
      << first.err;
  EXPECT_NE(first.err.find("Downloading model base ["), std::string::npos) << first.err;
  EXPECT_NE(first.err.find("of about 145 MB"), std::string::npos) << first.err;
  EXPECT_NE(first.err.find("Downloaded model base ("), std::string::npos) << first.err;

  EXPECT_NE(first.err.find("7.00 s of audio"), std::string::npos) << first.err;

  // Present now: no download; with --quiet only the failure of a file shows.
  const std::string gone = (models / "gone.wav").string();
  const auto second = run_cli(with(args, {"--quiet", gone}), models, download);
  EXPECT_EQ(second.code, 1);
  // The whole of standard error is compared, so even one line about downloading or loading would
  // fail the test.
  EXPECT_EQ(second.err, "nalfor-transcribe: " + gone + ": no such file\n");

  // A failed download fails the run, naming the cause.
  download.base_url = server->base("404," + test_support::unique_tag());
  // Uses a size the first run did not fetch; with base the model would already be present and the
  // server never asked.
  const auto failed = run_cli({"--model", "tiny.en", "--quiet", test::speech_wav().string()}, models, download);
  EXPECT_EQ(failed.code, 1);
  EXPECT_NE(failed.err.find("model 'tiny.en'"), std::string::npos) << failed.err;
  // A failed download must not leave a folder that a later run would take for a complete model.
  EXPECT_FALSE(speech::is_present("tiny.en", models));
}

}  // namespace
}  // namespace nalfor::cli
