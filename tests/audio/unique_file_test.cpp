/*
 * Creates files through UniqueFile in a scratch folder, writes and closes each one, then reads it
 * back by path; a folder that does not exist must raise std::system_error.
 */
#include "platform/unique_file.h"

#include <gtest/gtest.h>

#include <set>
#include <system_error>

#include "audio_test_support.h"

namespace {

using nalfor::platform::UniqueFile;

TEST(UniqueFile, CreatesDistinctNewFilesAndWritesThroughTheHandle) {
  nalfor::test_support::ScratchDir folder{"unique"};
  std::set<std::filesystem::path> seen;
  for (int i = 0; i < 50; ++i) {
    UniqueFile file = UniqueFile::create(folder.path(), "nalfor_", ".wav");
    std::string name = file.path().filename().string();
    EXPECT_EQ(name.rfind("nalfor_", 0), 0u);
    // Only the length is checked: 7 for the prefix, 8 generated characters and 4 for the suffix
    // make 19.
    EXPECT_EQ(name.size(), std::string("nalfor_12345678.wav").size()) << name;
    EXPECT_EQ(file.path().parent_path(), folder.path());
    // insert reports false for a path already in the set, so a single repeat among the 50 fails.
    EXPECT_TRUE(seen.insert(file.path()).second) << name;
    const std::uint8_t bytes[] = {1, 2, 3};
    file.write(bytes);
    file.close();
    EXPECT_EQ(nalfor::testing::read_bytes(file.path()), std::vector<std::uint8_t>({1, 2, 3}));
  }
}

TEST(UniqueFile, AMissingFolderIsAnError) {
  nalfor::test_support::ScratchDir folder{"unique"};
  EXPECT_THROW(UniqueFile::create(folder / "missing", "nalfor_", ".wav"), std::system_error);
}

}  // namespace
