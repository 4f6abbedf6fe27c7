/*
 * Passes a lock's handle between objects so that one owner releases it; NONE marks an object
 * without a lock.
 */
#include "platform/file_lock.h"

#include <utility>

namespace nalfor::platform {

FileLock FileLock::acquire(const std::filesystem::path& file) { return std::move(*lock(file, true)); }

std::optional<FileLock> FileLock::try_acquire(const std::filesystem::path& file) { return lock(file, false); }

FileLock::FileLock(FileLock&& other) noexcept : handle_(std::exchange(other.handle_, NONE)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  // Without this test, self-assignment would release the lock and keep its stale handle.
  if (this != &other) {
    if (handle_ != NONE) release(handle_);
    handle_ = std::exchange(other.handle_, NONE);
  }
  return *this;
}

FileLock::~FileLock() {
  if (handle_ != NONE) release(handle_);
}

}  // namespace nalfor::platform
