// A process killed at any instant of a save leaves a settings file that parses:
// the old one or the new one, never a torn one.
#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <thread>

#include "platform/environment.h"
#include "storage/settings.h"
#include "support/child_process.h"
#include "support/scratch.h"

namespace fs = std::filesystem;
namespace settings = nalfor::settings;
using nalfor::test::ChildProcess;
using nalfor::test::read_bytes;
using nalfor::test::ScratchDir;

namespace {

// The saved counter when the file is one whole save; nothing otherwise.
std::optional<long> whole_save(const fs::path& file) {
  std::optional<settings::Record> record = settings::_parse(read_bytes(file));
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
  settings::Record first = settings::DEFAULTS();
  first["counter"] = -1;
  first["padding"] = std::string(256 * 1024, 'z');
  first["end"] = -1;
  settings::save(first, file);

  const fs::path saver = nalfor::platform::executable_path().parent_path() / NALFOR_SETTINGS_SAVER;
  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> delay_us(0, 20000);
  int rounds_with_progress = 0;
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE(round);
    {
      ChildProcess child(saver, {file.string()});
      // Wait until the child has replaced the file at least once (its counter
      // starts at 0, the file between rounds holds -1) ...
      const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      bool saving = false;
      while (!saving && std::chrono::steady_clock::now() < give_up) {
        std::optional<long> counter = whole_save(file);
        ASSERT_TRUE(counter.has_value()) << "torn file while the child runs";
        saving = *counter >= 0;
        if (!saving) std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      if (saving) ++rounds_with_progress;
      // ... then kill it somewhere in the middle of a later save.
      std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
      child.kill();
    }
    EXPECT_TRUE(whole_save(file).has_value()) << "torn file after the kill";
    // Start the next round from a file the child didn't write.
    settings::save(first, file);
  }
  EXPECT_GT(rounds_with_progress, 0);
}
