// The command line: what each option means for the engine, and the model choice.
#include <gtest/gtest.h>

#include "cli/model_choice.h"
#include "cli/options.h"
#include "cli/run.h"
#include "support/scratch_dir.h"

namespace nalfor::cli {
namespace {
namespace fs = std::filesystem;

Options parse(std::vector<std::string> args) { return parse_arguments(args); }

// Only a file name is given, so each value checked here is a default. Unset optionals leave the
// choice to later code.
TEST(Options, DefaultsDecodeLikeTheTrayProgram) {
  const Options o = parse({"a.wav"});
  EXPECT_EQ(o.model, "auto");
  EXPECT_EQ(o.format, OutputFormat::txt);
  EXPECT_FALSE(o.output_dir);
  EXPECT_FALSE(o.compute_type);
  const whisper::DecodeOptions d = decode_options(o);
  EXPECT_FALSE(d.language);
  EXPECT_EQ(d.beam_size, 5);
  // Compared with a default-constructed DecodeOptions, so the ladder's values are not repeated
  // here and may change in one place.
  EXPECT_EQ(d.temperatures, whisper::DecodeOptions{}.temperatures);  // the fallback ladder
  EXPECT_TRUE(d.vad_filter);
  EXPECT_FALSE(d.without_timestamps);
  EXPECT_FALSE(d.initial_prompt);
}

// Mixes both spellings, --name=value and --name value, and gives values that differ from the
// defaults, so an option that is parsed but not passed on is noticed. DE and FLOAT32 are in
// capitals to show that case does not matter for them.
TEST(Options, EveryOptionReachesTheEngine) {
  const Options o = parse({"--language=DE",
                           "--beam-size",
                           "3",
                           "--temperature",
                           "0.4",
                           "--no-vad",
                           "--without-timestamps",
                           "--max-new-tokens=60",
                           "--threads",
                           "2",
                           "--compute-type",
                           "FLOAT32",
                           "--initial-prompt",
                           "Nalfor, Dvo\xC5\x99\xC3\xA1k",
                           "--output-format",
                           "vtt",
                           "--output-dir",
                           "out",
                           "--quiet",
                           "a.wav",
                           "--",
                           "-b.wav"});
  // After -- a leading dash no longer marks an option, so -b.wav is taken as a file.
  EXPECT_EQ(o.files, (std::vector<std::string>{"a.wav", "-b.wav"}));
  EXPECT_EQ(o.threads, 2);
  EXPECT_EQ(o.compute_type, whisper::ComputeType::float32);
  EXPECT_EQ(o.format, OutputFormat::vtt);
  EXPECT_EQ(o.output_dir, "out");
  EXPECT_TRUE(o.quiet);
  const whisper::DecodeOptions d = decode_options(o);
  EXPECT_EQ(d.language, "de");
  EXPECT_EQ(d.beam_size, 3);
  EXPECT_EQ(d.temperatures, std::vector<float>{0.4f});  // one temperature: no fallback
  EXPECT_FALSE(d.vad_filter);
  EXPECT_TRUE(d.without_timestamps);
  EXPECT_EQ(d.max_new_tokens, 60);
  EXPECT_EQ(d.initial_prompt, "Nalfor, Dvo\xC5\x99\xC3\xA1k");

  // The last --language wins, and auto in any case clears the earlier en back to unset.
  EXPECT_FALSE(parse({"--language", "en", "--language", "Auto", "a.wav"}).language);
  // Help is honoured even with an unknown option after it, which would otherwise be a usage error.
  EXPECT_TRUE(parse({"--help", "--no-such-option"}).help);
}

TEST(ModelChoice, NamesResolveAsTheModelSettingAndFoldersAreTakenAsTheyAre) {
  const test_support::ScratchDir scratch("cli_models");
  const fs::path models = scratch.path();
  // Each machine is a pair of callables, so the automatic choice can be tested without depending
  // on the computer running the test.
  const storage::Machine big{[] { return 16.0; }, [] { return 8; }};
  const storage::Machine small{[] { return 2.0; }, [] { return 2; }};
  // The return type is spelled out because a lambda that only throws would be deduced to return
  // void. A failed query must lead to the smallest choice, tiny, and not escape to the caller.
  const storage::Machine unknown{[]() -> double { throw std::runtime_error("no memory query"); }, [] { return 4; }};
  struct Case {
    const char* arg;
    // A reference, so the three machines above must outlive the table.
    const storage::Machine& machine;
    const char* name;
  };
  // Only auto looks at the machine: Turbo and large give large models even on the small one. Names
  // ignore case and surrounding space, and a ggml- prefix and .bin suffix are removed, so
  // ggml-base.en.bin becomes base.en.
  const Case cases[] = {
      {"auto", big, "large-v3-turbo"},    {" AUTO ", small, "tiny"},    {"auto", unknown, "tiny"},
      {"Turbo", small, "large-v3-turbo"}, {"large", small, "large-v3"}, {"ggml-base.en.bin", big, "base.en"},
      {"small.bin", big, "small"},
  };
  for (const auto& c : cases) {
    const ModelChoice m = choose_model(c.arg, models, c.machine);
    EXPECT_EQ(m.name, c.name) << c.arg;
    // No such folder exists in the scratch directory, so choosing a size does not require it to be
    // downloaded yet.
    EXPECT_EQ(m.dir, models / c.name) << c.arg;
  }

  // A folder: taken as it is, even when named like a size (written as a path).
  fs::create_directories(models / "mine");
  // An empty name marks a folder the user supplied, as opposed to a size.
  EXPECT_EQ(choose_model((models / "mine").string(), models, big).name, "");
  EXPECT_EQ(choose_model((models / "mine").string(), models, big).dir, models / "mine");

  // Neither a size nor a folder: a usage error instead of the setting's silent "tiny".
  for (const char* bad : {"smal", "ggml-medium", "./no-such-folder", "tiny.bin.bin"}) {
    // A ggml- prefix without .bin is refused, and only one .bin is removed, so tiny.bin.bin is
    // left as an unknown name.
    EXPECT_THROW(choose_model(bad, models, big), UsageError) << bad;
  }
}

}  // namespace
}  // namespace nalfor::cli
