// A process killed at any instant of adding to the history leaves the entries
// it had: the old file or the new one, never a torn or emptied one.
#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <thread>

#include "platform/environment.h"
#include "storage/history.h"
#include "support/child_process.h"
#include "support/files.h"
#include "support/scratch_dir.h"

namespace fs = std::filesystem;
namespace storage = nalfor::storage;
using nalfor::test_support::ChildOptions;
using nalfor::test_support::ChildProcess;
using nalfor::test_support::read_file;
using nalfor::test_support::ScratchDir;

TEST(HistoryCrash, KilledDuringAddsTheHistoryIsNeverLost) {
  ScratchDir dir("history_crash");
  fs::path file = dir / "history.json";
  storage::add_to_history("before", file, 1);

  const fs::path saver = nalfor::platform::executable_path().parent_path() / NALFOR_SETTINGS_SAVER;
  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> delay_us(0, 20000);
  ChildOptions saver_output;  // a failing saver's message reaches the test's log
  saver_output.output = ChildOptions::Output::inherit;
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    std::size_t seen = 0;
    {
      ChildProcess child(saver, {"--history", file.string()}, saver_output);
      // Let it add a few entries, then kill it somewhere in a later write.
      const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (storage::load_history(file).size() < 3 && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
      seen = storage::load_history(file).size();
      child.kill();
    }
    // Entries are only ever added (up to the limit): none that was there may be missing.
    EXPECT_GE(storage::parse_history(read_file(file)).size(), seen) << "history lost after the kill";
    storage::clear_history(file);
    storage::add_to_history("before", file, 1);
  }
}
