// The lock file that processes sharing the models folder take turns on: a
// second process is kept out while the first holds it, gets it once the first
// lets go, and a holder that dies leaves no stale lock.
#include "platform/file_lock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "platform/environment.h"
#include "support/child_process.h"
#include "support/scratch_dir.h"

namespace nalfor {
namespace {
namespace fs = std::filesystem;
using platform::FileLock;

// Set in the copy of this program that holds the lock: the scratch folder.
constexpr const char* HOLDER_ENV = "NALFOR_TEST_LOCK_HOLDER";

// Waits (generously) for a file to appear; false when it never does.
bool appears(const fs::path& file) {
  for (int i = 0; i < 6000; ++i) {
    if (fs::exists(file)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

class FileLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto folder = platform::get_env(HOLDER_ENV)) {
      dir = platform::path_from_utf8(*folder);
      return;
    }
    scratch.emplace("lock");
    dir = scratch->path();
  }

  // Starts a copy of this program that takes the lock, says so with the file
  // "held", and lets go once the file "release" appears.
  std::unique_ptr<test_support::ChildProcess> start_holder() {
    test_support::ChildOptions options;
    options.output = test_support::ChildOptions::Output::inherit;
    options.environment = {{HOLDER_ENV, platform::path_to_utf8(dir)}};
    return std::make_unique<test_support::ChildProcess>(
        platform::executable_path(), std::vector<std::string>{"--gtest_filter=FileLockTest.HolderProcess"}, options);
  }

  std::optional<test_support::ScratchDir> scratch;  // not in the holder, which uses the other's
  fs::path dir;
};

TEST_F(FileLockTest, HolderProcess) {
  if (!platform::get_env(HOLDER_ENV)) GTEST_SKIP() << "runs as the lock holder of the other tests";
  FileLock lock = FileLock::acquire(dir / "model.lock");
  std::ofstream(dir / "held").put('1');
  ASSERT_TRUE(appears(dir / "release"));
}

TEST_F(FileLockTest, AnotherProcessWaitsItsTurn) {
  const fs::path file = dir / "model.lock";
  auto holder = start_holder();
  ASSERT_TRUE(appears(dir / "held"));
  EXPECT_FALSE(FileLock::try_acquire(file).has_value());

  std::ofstream(dir / "release").put('1');
  FileLock mine = FileLock::acquire(file);  // waits until the holder has let go
  EXPECT_EQ(holder->wait().exit_code, 0);
  // Held here now: a second handle in this process is kept out as well.
  EXPECT_FALSE(FileLock::try_acquire(file).has_value());
  {
    FileLock moved = std::move(mine);
    EXPECT_FALSE(FileLock::try_acquire(file).has_value());
  }
  EXPECT_TRUE(FileLock::try_acquire(file).has_value());
  EXPECT_TRUE(fs::exists(file));  // the file stays; only its lock comes and goes
}

TEST_F(FileLockTest, AHolderThatDiesLeavesNoStaleLock) {
  const fs::path file = dir / "model.lock";
  auto holder = start_holder();
  ASSERT_TRUE(appears(dir / "held"));
  EXPECT_FALSE(FileLock::try_acquire(file).has_value());
  holder->kill();
  EXPECT_TRUE(FileLock::try_acquire(file).has_value());
}

TEST_F(FileLockTest, AFolderThatIsNotThereIsAnError) {
  EXPECT_THROW(FileLock::acquire(dir / "missing" / "model.lock"), std::system_error);
  EXPECT_THROW(FileLock::try_acquire(dir / "missing" / "model.lock"), std::system_error);
}

}  // namespace
}  // namespace nalfor
