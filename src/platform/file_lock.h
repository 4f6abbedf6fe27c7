#pragma once
// An exclusive lock that several processes take turns on: a lock file whose
// operating-system lock (flock on Linux, LockFileEx on Windows) is held while
// the object lives. The kernel drops it when the process ends, however it
// ends, so a crash never leaves a stale lock behind. The file itself stays.
#include <cstdint>
#include <filesystem>
#include <optional>

namespace nalfor::platform {

class FileLock {
 public:
  // Holds the lock on `file` (created when missing), waiting for as long as
  // another holder keeps it. Throws std::system_error when the file can't be
  // opened or locked.
  static FileLock acquire(const std::filesystem::path& file);
  // Holds the lock when nobody else does; nullopt when another holder has it.
  static std::optional<FileLock> try_acquire(const std::filesystem::path& file);

  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  using Handle = std::intptr_t;  // a file descriptor, or a HANDLE's value
  explicit FileLock(Handle handle) : handle_(handle) {}
  // Opens `file` and locks it; nullopt when busy and !wait.
  static std::optional<FileLock> lock(const std::filesystem::path& file, bool wait);
  static void release(Handle handle) noexcept;
  static constexpr Handle NONE = -1;
  Handle handle_ = NONE;
};

}  // namespace nalfor::platform
