/*
 * Provides the two steps of a save that survives a crash: write_file_durably brings the bytes to
 * disk, and replace_file renames one file over another and syncs the folder. To keep the old
 * content until the new is complete, write to a second name on the same file system first, then
 * rename.
 */
#include "platform/file_replace.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <system_error>
#include <unistd.h>

namespace nalfor::platform {
namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(const char* what, const fs::path& path, int error) {
  throw fs::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Gives up ownership, so that the destructor does not close the descriptor a second time.
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

}  // namespace

void write_file_durably(const fs::path& file, std::string_view bytes) {
  Fd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (fd.get() < 0) fail("cannot create file", file, errno);
  const char* data = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd.get(), data, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("cannot write file", file, errno);
    }
    // write() may take fewer bytes than offered: if it takes 4 of 10, the next round offers the
    // remaining 6.
    data += n;
    left -= static_cast<std::size_t>(n);
  }
  if (::fsync(fd.get()) != 0) fail("cannot flush file to disk", file, errno);
  // Closed by hand because close() can still report a write error, which the destructor would
  // ignore.
  if (::close(fd.release()) != 0) fail("cannot close file", file, errno);
}

void replace_file(const fs::path& from, const fs::path& to) {
  // rename() swaps the name atomically: a reader opening it sees the old file or the new one,
  // never a mixture.
  if (std::rename(from.c_str(), to.c_str()) != 0) {
    throw fs::filesystem_error("cannot replace file", from, to, std::error_code(errno, std::generic_category()));
  }
  // Make the rename itself durable; a folder that can't be synced is no error.
  fs::path dir = to.parent_path().empty() ? fs::path(".") : to.parent_path();
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
}

}  // namespace nalfor::platform
