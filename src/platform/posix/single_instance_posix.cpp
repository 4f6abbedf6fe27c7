// The session-wide lock on Linux: an flock() on a file in the user's runtime
// folder ($XDG_RUNTIME_DIR, else a private folder in /tmp). A held lock plays the
// part of an existing mutex; closing the descriptor (or the process ending)
// releases it.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/environment.h"
#include "platform/single_instance.h"

namespace nalfor::platform {
namespace {

// A folder only this user can write to; empty when none can be had safely.
std::string runtime_dir() {
  if (auto dir = get_env("XDG_RUNTIME_DIR"); dir && !dir->empty()) return *dir;
  std::string dir = "/tmp/nalfor-" + std::to_string(::getuid());
  ::mkdir(dir.c_str(), 0700);
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 077) != 0) {
    return {};
  }
  return dir;
}

// "Local\Name" -> "Name.lock": the session is the user's runtime folder.
std::string lock_file_name(std::string_view name) {
  if (auto slash = name.rfind('\\'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  std::string file;
  for (char c : name) file += (c == '/' ? '_' : c);
  return file + ".lock";
}

class PosixNamedMutexApi final : public NamedMutexApi {
 public:
  Opened create_mutex(std::string_view name) override {
    std::string dir = runtime_dir();
    if (dir.empty()) return {};
    std::string path = dir + "/" + lock_file_name(name);
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return {};
    bool existed = false;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      if (errno != EWOULDBLOCK) {
        ::close(fd);
        return {};
      }
      existed = true;
    }
    return {static_cast<Handle>(fd) + 1, existed};
  }
  void close_handle(Handle handle) override {
    if (handle != 0) ::close(static_cast<int>(handle - 1));
  }
};

}  // namespace

std::unique_ptr<NamedMutexApi> make_system_named_mutex_api() { return std::make_unique<PosixNamedMutexApi>(); }

}  // namespace nalfor::platform
