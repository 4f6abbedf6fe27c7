/*
 * Makes a new file under a random name and owns its descriptor until close or destruction. handle_
 * is -1 once the descriptor has been closed or moved away, and writing, closing and destruction
 * check it first.
 */
#include <cerrno>
#include <fcntl.h>
#include <system_error>
#include <unistd.h>

#include "platform/unique_file.h"
#include "platform/unique_file_name.h"

namespace nalfor::platform {

UniqueFile UniqueFile::create(const std::filesystem::path& folder, std::string_view prefix, std::string_view suffix) {
  int last_error = EEXIST;
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::filesystem::path path = folder / (std::string(prefix) + random_name_part() + std::string(suffix));
    // O_EXCL makes open fail when the name exists, so a file already there is not reused; only
    // that failure, EEXIST, leads to another name.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) return UniqueFile(std::move(path), fd);
    last_error = errno;
    if (last_error != EEXIST) break;
  }
  throw std::system_error(last_error, std::generic_category(), "cannot create a temporary file in " + folder.string());
}

UniqueFile::UniqueFile(UniqueFile&& other) noexcept : path_(std::move(other.path_)), handle_(other.handle_) {
  other.handle_ = -1;
}

UniqueFile::~UniqueFile() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

void UniqueFile::write(std::span<const std::uint8_t> bytes) {
  if (handle_ < 0) throw std::system_error(EBADF, std::generic_category(), "write to a closed file");
  while (!bytes.empty()) {
    // The kernel may take only part of the span: 6 of 10 bytes leaves 4 for the next round.
    ssize_t n = ::write(static_cast<int>(handle_), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "cannot write " + path_.string());
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
}

void UniqueFile::close() {
  if (handle_ < 0) return;
  int fd = static_cast<int>(handle_);
  // Given up before the call, so that after a failed close the destructor doesn't close a number
  // that may belong to another file by then.
  handle_ = -1;
  if (::close(fd) != 0 && errno != EINTR) {
    throw std::system_error(errno, std::generic_category(), "cannot close " + path_.string());
  }
}

}  // namespace nalfor::platform
