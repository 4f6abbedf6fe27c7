/*
 * Tells whether the standard output streams are open and can send both to the end of one file.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/std_streams.h"

namespace nalfor::platform {
namespace {
bool fd_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }
}  // namespace

bool has_stdout() { return fd_open(STDOUT_FILENO); }
bool has_stderr() { return fd_open(STDERR_FILENO); }
bool runs_packaged() { return false; }

bool redirect_output_to(const std::filesystem::path& file) {
  int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  // Text still buffered goes to the old destination before the descriptors change.
  std::fflush(stdout);
  std::fflush(stderr);
  ::dup2(fd, STDOUT_FILENO);
  ::dup2(fd, STDERR_FILENO);
  // The two duplicates keep the file open, so a descriptor such as 3 is no longer needed.
  if (fd != STDOUT_FILENO && fd != STDERR_FILENO) ::close(fd);
  ::fcntl(STDOUT_FILENO, F_SETFD, 0);  // when open() itself handed out 1 or 2
  ::fcntl(STDERR_FILENO, F_SETFD, 0);
  // Line buffering brings each finished line to the file at once.
  std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
  return true;
}

}  // namespace nalfor::platform
