// FileLock over LockFileEx on the lock file's first byte. The lock belongs to
// the handle, so two handles in one process exclude each other just as two
// processes do; closing the handle (or the process ending) releases it.
#include <windows.h>

#include <system_error>

#include "platform/environment.h"
#include "platform/file_lock.h"

namespace nalfor::platform {

std::optional<FileLock> FileLock::lock(const std::filesystem::path& file, bool wait) {
  // Others may open, rename or delete the file meanwhile: only the byte lock excludes.
  HANDLE h =
      CreateFileW(file.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE)
    throw std::system_error(int(GetLastError()), std::system_category(), "could not open " + path_to_utf8(file));
  FileLock held(reinterpret_cast<Handle>(h));  // closes the handle on every way out
  OVERLAPPED at{};                             // from offset 0
  DWORD flags = LOCKFILE_EXCLUSIVE_LOCK | (wait ? 0 : LOCKFILE_FAIL_IMMEDIATELY);
  if (LockFileEx(h, flags, 0, 1, 0, &at)) return held;
  DWORD error = GetLastError();
  if (!wait && error == ERROR_LOCK_VIOLATION) return std::nullopt;
  throw std::system_error(int(error), std::system_category(), "could not lock " + path_to_utf8(file));
}

void FileLock::release(Handle handle) noexcept {
  HANDLE h = reinterpret_cast<HANDLE>(handle);
  OVERLAPPED at{};
  UnlockFileEx(h, 0, 1, 0, &at);
  CloseHandle(h);
}

}  // namespace nalfor::platform
