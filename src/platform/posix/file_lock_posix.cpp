// FileLock over flock(2): the lock belongs to the open file description, so
// two opens in one process exclude each other just as two processes do.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform/environment.h"
#include "platform/file_lock.h"

namespace nalfor::platform {

std::optional<FileLock> FileLock::lock(const std::filesystem::path& file, bool wait) {
  int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "could not open " + path_to_utf8(file));
  FileLock held(fd);  // closes the descriptor on every way out
  for (;;) {
    if (::flock(fd, LOCK_EX | (wait ? 0 : LOCK_NB)) == 0) return held;
    if (errno == EINTR) continue;
    if (!wait && errno == EWOULDBLOCK) return std::nullopt;
    throw std::system_error(errno, std::generic_category(), "could not lock " + path_to_utf8(file));
  }
}

void FileLock::release(Handle handle) noexcept {
  // Closing the only descriptor of the open file drops its lock.
  ::close(static_cast<int>(handle));
}

}  // namespace nalfor::platform
