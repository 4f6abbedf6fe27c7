// A process killed at any instant of a save leaves a settings file that parses:
// the old one or the new one, never a torn one.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <random>
#include <thread>

#include "platform/environment.h"
#include "storage/settings.h"
#include "support/child_process.h"
#include "support/files.h"
#include "support/scratch_dir.h"

namespace fs = std::filesystem;
namespace storage = nalfor::storage;
using nalfor::test_support::ChildOptions;
using nalfor::test_support::ChildProcess;
using nalfor::test_support::read_file;
using nalfor::test_support::ScratchDir;

namespace {

// The file's bytes, or nothing while it can't be opened (Windows refuses to open
// a file for the instant it is being replaced).
std::optional<std::string> try_read(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The saved counter when the bytes are one whole save; nothing otherwise.
std::optional<long> whole_save(const std::string& bytes) {
  std::optional<storage::SettingsJson> record = storage::parse_settings(bytes);
  if (!record || !record->contains("counter") || !record->contains("end")) return std::nullopt;
  long counter = (*record)["counter"].get<long>();
  if ((*record)["end"] != counter || (*record)["padding"].get<std::string>().size() != 256 * 1024) {
    return std::nullopt;
  }
  return counter;
}

}  // namespace

TEST(SettingsCrash, KilledDuringSavesTheFileAlwaysParses) {
  ScratchDir dir("settings_crash");
  fs::path file = dir / "settings.json";
  storage::SettingsJson first = storage::DEFAULT_SETTINGS();
  first["counter"] = -1;
  first["padding"] = std::string(256 * 1024, 'z');
  first["end"] = -1;
  storage::save_settings(first, file);

  const fs::path saver = nalfor::platform::executable_path().parent_path() / NALFOR_SETTINGS_SAVER;
  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> delay_us(0, 20000);
  int rounds_with_progress = 0;
  ChildOptions saver_output;  // a failing saver's message reaches the test's log
  saver_output.output = ChildOptions::Output::inherit;
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE(round);
    {
      ChildProcess child(saver, {file.string()}, saver_output);
      // Wait until the child has replaced the file at least once (its counter
      // starts at 0, the file between rounds holds -1) ...
      const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      bool saving = false;
      while (!saving && std::chrono::steady_clock::now() < give_up) {
        if (std::optional<std::string> bytes = try_read(file)) {
          std::optional<long> counter = whole_save(*bytes);
          ASSERT_TRUE(counter.has_value()) << "torn file while the child runs";
          saving = *counter >= 0;
        }
        if (!saving) std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      if (saving) ++rounds_with_progress;
      // ... then kill it somewhere in the middle of a later save.
      std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
      child.kill();
    }
    EXPECT_TRUE(whole_save(read_file(file)).has_value()) << "torn file after the kill";
    // Start the next round from a file the child didn't write.
    storage::save_settings(first, file);
  }
  EXPECT_GT(rounds_with_progress, 0);
}
