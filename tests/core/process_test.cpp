// The real executable, and a probe with the same start-up, run as child
// processes: what a user sees from outside.
#include <gtest/gtest.h>

#include <fstream>
#include <list>

#include "core/single_instance.h"
#include "core/version.h"
#include "platform/environment.h"
#include "platform/single_instance.h"
#include "platform/std_streams.h"
#include "support/child_process.h"
#include "support/files.h"
#include "support/scoped_env.h"
#include "support/scratch_dir.h"

namespace fs = std::filesystem;
using namespace nalfor::test_support;

namespace {

// Gives each test its own data, config and lock folders through environment variables, which the
// child processes inherit. Variables set to nullopt are removed, so the settings of the machine
// running the tests do not leak in.
class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The folders must be known first, because the values below are built from them.
    dir = scratch.path();
    data = dir / "data";
    envs.emplace_back("NALFOR_DATA_DIR", nalfor::platform::path_to_utf8(data));
    envs.emplace_back("NALFOR_CONFIG_DIR", nalfor::platform::path_to_utf8(dir / "config"));
    envs.emplace_back("NALFOR_LOG_TO_FILE", std::nullopt);
    envs.emplace_back("XDG_RUNTIME_DIR", nalfor::platform::path_to_utf8(dir));  // the Linux lock's session
    // The program prepares its model at start: a hub address that refuses at once keeps it off the network.
    envs.emplace_back("NALFOR_MODEL_BASE_URL", "http://127.0.0.1:9");
    envs.emplace_back("NALFOR_TEST_INPUT_WAV", std::nullopt);
  }
  // The names in the list all differ, so the order in which they are restored does not matter. A
  // ScopedEnv inside a test body has already ended by now.
  void TearDown() override { envs.clear(); }

  fs::path exe() const { return build_file(NALFOR_EXE_NAME); }
  fs::path probe() const { return build_file(NALFOR_PROBE_RELATIVE); }
  fs::path log() const { return data / "logs" / "nalfor.log"; }

  ChildResult run(const fs::path& program, const std::vector<std::string>& args, bool without_std_streams = false) {
    ChildOptions options;
    if (without_std_streams) options.output = ChildOptions::Output::none;
    return ChildProcess(program, args, options).wait();
  }

  ScratchDir scratch{"process"};
  fs::path dir, data;
  // A list builds its elements in place and does not move them when it grows.
  std::list<ScopedEnv> envs;
};

// Removes any mix of trailing CR and LF, so one expected text fits both kinds of line end.
std::string strip_line_end(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

const bool kPackaged = nalfor::platform::runs_packaged();

}  // namespace

TEST_F(ProcessTest, VersionWinsAndCreatesNothing) {
  // The second set puts --selftest first, which shows that --version wins by what it is and not by
  // its position.
  for (const auto& args : {std::vector<std::string>{"--version"}, {"--selftest", "--version"}}) {
    ChildResult result = run(exe(), args);
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(strip_line_end(result.out), "Nalfor 2.72");
    // strip_line_end would also accept output without a line end, so its presence is checked
    // separately.
    EXPECT_EQ(result.out.back(), '\n');
    EXPECT_FALSE(fs::exists(data));
  }
}

TEST_F(ProcessTest, SelftestAnswersWhetherTheTrayIconIsThere) {
  // A copy of the executable in a folder of its own has no icons beside it.
  fs::path alone = dir / "alone";
  fs::create_directories(alone);
  fs::copy_file(exe(), alone / exe().filename());
  struct Case {
    fs::path program;
    int code;
    const char* marker;
  };
  // Both programs share one data folder. The installed layout finds its icon and ends with 0; the
  // lone copy still writes its marker but ends with 3.
  for (const Case& c : {Case{exe(), 0, "SELFTEST-OK 2.72 icon=yes\r\n"},
                        Case{alone / exe().filename(), 3, "SELFTEST-OK 2.72 icon=no\r\n"}}) {
    SCOPED_TRACE(c.program.string());
    // Runs append to the log, so without this the second program would find two lines where one is
    // expected. Removing a missing file is not an error.
    fs::remove(log());
    ChildResult result = run(c.program, {"--selftest"});
    EXPECT_EQ(result.exit_code, c.code);
    EXPECT_EQ(read_file(data / "logs" / "selftest.txt"), c.marker);
    // The windowed product always writes into its log; the development build to its console.
    std::string where = kPackaged ? read_file(log()) : result.err;
    EXPECT_EQ(where, "selftest ok 2.72\r\n");
    if (kPackaged) {
      EXPECT_EQ(result.err + result.out, "");
    }
  }
}

TEST_F(ProcessTest, OutputGoesToTheLogWhenForcedOrWhenTheStreamsAreMissing) {
  {
    // The inner block ends the forced setting, so the second run redirects because of its missing
    // streams and not because of the variable.
    ScopedEnv forced("NALFOR_LOG_TO_FILE", "1");
    ChildResult result = run(exe(), {"--selftest"});
    EXPECT_EQ(result.out + result.err, "");
    EXPECT_EQ(read_file(log()), "selftest ok 2.72\r\n");
  }
  ChildResult result = run(exe(), {"--selftest"}, /*without_std_streams=*/true);
  EXPECT_EQ(result.exit_code, 0);
  // Two equal lines show that the second run appended to the log of the first.
  EXPECT_EQ(read_file(log()), "selftest ok 2.72\r\nselftest ok 2.72\r\n");
}

TEST_F(ProcessTest, LogIsRotatedAtStartOnlyWhenLargerThanFiveMebibytes) {
  ScopedEnv forced("NALFOR_LOG_TO_FILE", "1");
  fs::create_directories(data / "logs");
  fs::path previous = data / "logs" / "nalfor.log.1";
  auto fill = [](const fs::path& file, std::uintmax_t size) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    std::string block(size, 'x');
    out.write(block.data(), static_cast<std::streamsize>(block.size()));
  };
  // The odd size of 7 bytes marks the older file, so a rotation that should not happen would show.
  fill(previous, 7);
  fill(log(), 5'242'880);
  run(exe(), {"--selftest"});
  // The 18 bytes are the 16 characters of "selftest ok 2.72" plus CR LF.
  EXPECT_EQ(fs::file_size(log()), 5'242'880u + 18u);  // kept, the new line appended
  EXPECT_EQ(fs::file_size(previous), 7u);

  // The last run left the log 18 bytes over the limit; filling it again truncates it and sets the
  // size to exactly one byte over.
  fill(log(), 5'242'881);
  run(exe(), {"--selftest"});
  EXPECT_EQ(fs::file_size(previous), 5'242'881u);  // the older one replaced
  EXPECT_EQ(read_file(log()), "selftest ok 2.72\r\n");
}

TEST_F(ProcessTest, SecondInstanceLeavesTheFirstAlone) {
  ScopedEnv forced("NALFOR_LOG_TO_FILE", "1");
  // Unknown arguments are ignored: this is a normal start.
  ChildProcess first(exe(), {"--verbose", "something"});
  // The checks below need a first instance that is up, and its start line is the sign of that.
  // Going on without it would test a race.
  ASSERT_TRUE(wait_for_text(log(), "Nalfor 2.72 started (pid "));

  // Another process of the session sees the lock taken.
  auto api = nalfor::platform::make_system_named_mutex_api();
  auto opened = api->create_mutex(nalfor::core::MUTEX_NAME);
  // `existed` is true when someone already holds the name. The handle is closed at once so that
  // this test process does not keep the lock alive itself.
  EXPECT_TRUE(opened.existed);
  api->close_handle(opened.handle);

  ChildResult second = ChildProcess(exe(), {}).wait();
  EXPECT_EQ(second.exit_code, 0);
  // The leading CR LF demands that the message starts a line of its own, after a complete line of
  // the first instance.
  EXPECT_NE(read_file(log()).find("\r\nNalfor is already running.\r\n"), std::string::npos);

  EXPECT_EQ(ChildProcess(exe(), {"--selftest"}).wait().exit_code, 0);  // works while one runs
  EXPECT_TRUE(first.running());

  // The interrupt comes last, since the checks above need the first instance alive.
  first.interrupt();
  ChildResult ended = first.wait();
  EXPECT_EQ(ended.exit_code, 0);
  // The farewell line is expected from the development build; the exit code 0 above is required of
  // both.
  if (!kPackaged) {
    EXPECT_NE(read_file(log()).find("Nalfor quitting\r\n"), std::string::npos);
  }
}

TEST_F(ProcessTest, UnhandledFailureIsAppendedToTheCrashLogAndEndsWithOne) {
  struct Case {
    const char* how;
    const char* first_line;
  };
  std::vector<Case> cases = {
      {"throw", "std::runtime_error: probe failure: throw\r\n"},
      {"thread", "std::runtime_error: probe failure: in a thread\r\n"},
      {"terminate", "std::terminate: terminate called without an active exception\r\n"},
  };
  if (kPackaged) {
    // This text stops at "at " because the address that follows is not fixed; the other cases can
    // compare their whole first line.
    cases.push_back({"fault", "structured exception 0xC0000005: access violation writing 0x0000000000000000 at "});
  }
  fs::path crash_log = data / "logs" / "crash.log";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    fs::remove(crash_log);
    // The crash log is removed per case and not per round, so the second round must append to the
    // entry of the first.
    for (int round = 0; round < 2; ++round) {
      ChildResult result = run(probe(), {c.how});
      EXPECT_EQ(result.exit_code, 1);
    }
    std::string entries = read_file(crash_log);
    // rfind with position 0 tests whether the text starts with first_line. The test stops here on
    // failure, as the checks below count on an entry at offset 0.
    ASSERT_EQ(entries.rfind(c.first_line, 0), 0u) << entries;
    EXPECT_NE(entries.find("\r\n    at "), std::string::npos) << entries;  // the chain of calls
    // Two entries, each ending with an empty line.
    auto second = entries.find(c.first_line, 1);
    // The search began at offset 1 to skip the first entry. Without a second one the subtraction
    // below would give an offset far beyond the text.
    ASSERT_NE(second, std::string::npos);
    // The four characters before the second entry are the end of the last line and the empty line
    // after it.
    EXPECT_EQ(entries.substr(second - 4, 4), "\r\n\r\n");
    EXPECT_EQ(entries.substr(entries.size() - 4), "\r\n\r\n");
    EXPECT_EQ(read_file(log()).find(c.first_line), std::string::npos);  // not in the log
  }
  EXPECT_EQ(run(probe(), {}).exit_code, 0);  // a normal return passes through
}

TEST_F(ProcessTest, DirectoriesThatCannotBeMadeEndWithOneAndWriteNothing) {
  // A regular file cannot hold folders, so making the data folder fails whatever rights the test
  // has. The temporary stream closes at the end of the statement, so the file is there before the
  // child starts.
  std::ofstream(dir / "file") << "in the way";
  // This overrides the fixture's value until the end of the test.
  ScopedEnv data_dir("NALFOR_DATA_DIR", nalfor::platform::path_to_utf8(dir / "file" / "data"));
  ChildResult result = run(exe(), {});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_FALSE(fs::exists(dir / "file" / "data"));
}
