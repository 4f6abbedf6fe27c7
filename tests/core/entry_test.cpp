/*
 * Checks the start-up decisions inside the test process: whether output is redirected, when the
 * log is rotated, what a second instance does, and how a crash entry is laid out. The file tests
 * work on real files in a scratch folder. In the second-instance test the environment variables,
 * the log and the lock must be in place before run_program is called.
 */
#include "core/entry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "core/crash.h"
#include "core/single_instance.h"
#include "platform/environment.h"
#include "platform/single_instance.h"
#include "support/scratch_dir.h"

namespace fs = std::filesystem;
using nalfor::core::rotate_log;
using nalfor::core::should_redirect;

namespace {

// Writes in blocks of 64 KiB to keep memory small: 5,242,881 bytes are 80 full blocks and a last
// write of one byte. A size of 0 leaves an empty file.
void write_bytes(const fs::path& file, std::uintmax_t size, char fill) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  std::string block(64 * 1024, fill);
  for (std::uintmax_t left = size; left > 0;) {
    std::uintmax_t n = std::min<std::uintmax_t>(left, block.size());
    out.write(block.data(), static_cast<std::streamsize>(n));
    left -= n;
  }
}

}  // namespace

TEST(Entry, RedirectionWhenAStreamIsMissingPackagedOrForced) {
  struct Case {
    bool out, err, packaged;
    std::optional<std::string> forced;
    bool redirect;
  };
  // With both streams present and no package, "0" and the empty string count like an unset
  // variable, while "1" forces redirection. One missing stream is enough to redirect.
  const Case cases[] = {
      {true, true, false, std::nullopt, false},  // a development build in a console
      {true, true, false, "0", false},          {true, true, false, "", false},
      {true, true, false, "1", true},           {false, true, false, std::nullopt, true},
      {true, false, false, std::nullopt, true}, {true, true, true, std::nullopt, true},  // the windowed product always
  };
  for (const Case& c : cases) {
    EXPECT_EQ(should_redirect(c.out, c.err, c.packaged, c.forced), c.redirect)
        << c.out << c.err << c.packaged << c.forced.value_or("(unset)");
  }
}

TEST(Entry, LogRotatesOnlyAboveFiveMebibytesAndReplacesThePrevious) {
  const nalfor::test_support::ScratchDir dir("entry_rotate");
  fs::path log = dir / "nalfor.log";
  fs::path previous = dir / "nalfor.log.1";

  rotate_log(log);  // no log yet: nothing happens
  EXPECT_FALSE(fs::exists(previous));

  // A log of exactly the limit stays where it is; the next case is one byte larger and moves.
  write_bytes(log, nalfor::core::LOG_ROTATE_BYTES, 'a');
  rotate_log(log);
  EXPECT_EQ(fs::file_size(log), 5'242'880u);
  EXPECT_FALSE(fs::exists(previous));

  // The older file has 10 bytes, so the final size of 5,242,881 shows that it was replaced, not
  // kept or appended to.
  write_bytes(previous, 10, 'o');
  write_bytes(log, nalfor::core::LOG_ROTATE_BYTES + 1, 'b');
  rotate_log(log);
  EXPECT_FALSE(fs::exists(log));
  ASSERT_TRUE(fs::exists(previous));
  EXPECT_EQ(fs::file_size(previous), 5'242'881u);
}

TEST(Entry, ASecondInstanceLeavesTheRunningInstancesLogAlone) {
  const nalfor::test_support::ScratchDir dir("entry_second");
  // The locations are read once per process, and each test runs in its own.
  nalfor::platform::set_env("NALFOR_DATA_DIR", nalfor::platform::path_to_utf8(dir / "data"));
  nalfor::platform::set_env("NALFOR_CONFIG_DIR", nalfor::platform::path_to_utf8(dir / "config"));
  nalfor::platform::set_env("XDG_RUNTIME_DIR", nalfor::platform::path_to_utf8(dir));  // the Linux lock's session
  // A value inherited from outside would otherwise decide the redirection.
  nalfor::platform::set_env("NALFOR_LOG_TO_FILE", std::nullopt);
  fs::path log = dir / "data" / "logs" / "nalfor.log";
  fs::create_directories(log.parent_path());
  // The log is one byte over the limit, so a second instance that rotated before looking at the
  // lock would be noticed.
  write_bytes(log, nalfor::core::LOG_ROTATE_BYTES + 1, 'r');

  auto running = nalfor::platform::make_system_named_mutex_api();  // the first instance's lock
  // The handle stays open until the end of the test; closing it before run_program would free the
  // lock and let the callback run.
  auto handle = running->create_mutex(nalfor::core::MUTEX_NAME).handle;
  ASSERT_NE(handle, 0u);
  bool started = false;
  EXPECT_EQ(nalfor::core::run_program({"Nalfor"}, [&] { started = true; }), 0);
  EXPECT_FALSE(started);
  // Still the running instance's log (where the product build redirects its line to).
  EXPECT_GE(fs::file_size(log), nalfor::core::LOG_ROTATE_BYTES + 1);
  EXPECT_FALSE(fs::exists(log.parent_path() / "nalfor.log.1"));
  running->close_handle(handle);
}

TEST(Crash, EntryIsKindMessageChainAndAnEmptyLine) {
  // Lines end with CR LF, and calls are indented by four spaces. Without calls the empty line
  // follows the message directly.
  EXPECT_EQ(nalfor::core::format_crash_entry("std::runtime_error", "boom", {"a", "b"}),
            "std::runtime_error: boom\r\n    at a\r\n    at b\r\n\r\n");
  EXPECT_EQ(nalfor::core::format_crash_entry("std::terminate", "no exception", {}),
            "std::terminate: no exception\r\n\r\n");
}
