// The real executable as a user runs it: exit codes, and which stream gets what.
#include <gtest/gtest.h>

#include "cli_test_support.h"
#include "support/child_process.h"
#include "support/scratch_dir.h"

namespace nalfor::cli {
namespace {
namespace fs = std::filesystem;

// Makes output with CR LF line ends compare equal to expectations written with a bare line feed.
std::string without_cr(std::string s) {
  std::erase(s, '\r');
  return s;
}

// Starts a separate process for each row, so the exit code and both streams are the ones a shell
// would see. The last row gives a good recording before a missing one: the run ends with 1, yet
// the good file's text is still on standard output.
TEST(Process, ExitCodesAndStreams) {
  if (!test::have_data()) GTEST_SKIP() << "no generated model and reference";
  const test_support::ScratchDir scratch("cli_process");
  std::string text;
  for (const auto& line : test::reference_lines(test::greedy_reference())) text += line + "\n";
  auto greedy = [](std::vector<std::string> more) {
    auto args = test::greedy_args();
    args.insert(args.end(), more.begin(), more.end());
    return args;
  };
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out;  // exact, line ends as "\n"
    std::string err;  // contained
  };
  const Case cases[] = {
      {{"--help"}, 0, std::string(help_text()), ""},
      {{"--frobnicate", "x.wav"}, 2, "", "nalfor-transcribe: unknown option --frobnicate"},
      {greedy({test::speech_wav().string(), (scratch / "gone.wav").string()}), 1, text, "gone.wav: no such file"},
  };
  for (const auto& c : cases) {
    test_support::ChildProcess child(test_support::build_file(NALFOR_CLI_EXE), c.args);
    const auto got = child.wait(std::chrono::seconds(120));
    EXPECT_EQ(got.exit_code, c.code) << got.err;
    EXPECT_EQ(without_cr(got.out), c.out);
    // An empty expectation is found in any text, so the help row does not check standard error.
    EXPECT_NE(got.err.find(c.err), std::string::npos) << c.err << " in:\n" << got.err;
  }
}

}  // namespace
}  // namespace nalfor::cli
