/*
 * Pushes seven recordings through keep_failed_recording into a scratch folder that already holds
 * an unrelated text file, then looks at what is left. After each move the source must be gone and
 * its name and bytes unchanged at the new place. Old .wav files make room for newer ones, while
 * the text file stays.
 */
#include "storage/failed_recordings.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "support/files.h"
#include "support/scratch_dir.h"

namespace fs = std::filesystem;
namespace storage = nalfor::storage;
using nalfor::test_support::read_file;
using nalfor::test_support::ScratchDir;
using nalfor::test_support::write_file;

TEST(FailedRecordings, TheNewestFiveAreKept) {
  ScratchDir dir("failed_recordings");
  fs::path temp = dir / "tmp";
  fs::path folder = dir / "data" / "failed recordings";
  fs::create_directories(temp);
  fs::create_directories(folder);
  write_file(folder / "notes.txt", "mine");
  std::vector<fs::path> kept;
  // Recording 0 is dated ten minutes back and recording 6 only four, so age follows the number and
  // the first two are the ones to go.
  for (int i = 0; i < 7; ++i) {
    fs::path recording = temp / ("nalfor_rec0000" + std::to_string(i) + ".wav");
    write_file(recording, "RIFF " + std::to_string(i));
    // Recordings minutes apart, as dictations are.
    fs::last_write_time(recording, fs::last_write_time(recording) - std::chrono::minutes(10 - i));
    kept.push_back(storage::keep_failed_recording(recording, folder));
    EXPECT_FALSE(fs::exists(recording));
    EXPECT_EQ(kept.back(), folder / recording.filename());
    EXPECT_EQ(read_file(kept.back()), "RIFF " + std::to_string(i));
  }
  std::size_t count = 0;
  for (const auto& entry : fs::directory_iterator(folder)) count += entry.path().extension() == ".wav";
  EXPECT_EQ(count, storage::FAILED_RECORDINGS_KEPT);
  EXPECT_FALSE(fs::exists(kept[0]));
  EXPECT_FALSE(fs::exists(kept[1]));
  EXPECT_TRUE(fs::exists(kept[2]));
  EXPECT_TRUE(fs::exists(kept[6]));
  EXPECT_EQ(read_file(folder / "notes.txt"), "mine");

  // A missing source is an error for the caller, not a silent no-op.
  EXPECT_THROW(storage::keep_failed_recording(temp / "gone.wav", folder), fs::filesystem_error);
}
