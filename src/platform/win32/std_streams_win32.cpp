#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>

#include "platform/std_streams.h"

namespace nalfor::platform {
namespace {

bool descriptor_present(int fd, DWORD std_handle) {
  HANDLE handle = GetStdHandle(std_handle);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return false;
  intptr_t os_handle = _get_osfhandle(fd);
  return os_handle != -1 && os_handle != -2;
}

}  // namespace

bool has_stdout() { return descriptor_present(1, STD_OUTPUT_HANDLE); }
bool has_stderr() { return descriptor_present(2, STD_ERROR_HANDLE); }
bool runs_packaged() { return true; }

bool redirect_output_to(const std::filesystem::path& file) {
  // Append-only access: every write lands at the end as one piece, also while
  // a second instance appends its line to the same file.
  HANDLE handle = CreateFileW(file.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return false;
  int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_APPEND | _O_BINARY);
  if (fd < 0) {
    CloseHandle(handle);
    return false;
  }
  std::fflush(stdout);
  std::fflush(stderr);
  if (_dup2(fd, 1) != 0 || _dup2(fd, 2) != 0) {
    if (fd > 2) _close(fd);
    return false;
  }
  if (fd > 2) _close(fd);
  _setmode(1, _O_BINARY);  // the log writes its own CR LF
  _setmode(2, _O_BINARY);
  // A windowed process's C streams may have no descriptor at all; where the C
  // runtime allows it they are reopened on the log too. The log itself writes
  // to descriptor 2 and doesn't depend on it.
  if (_fileno(stdout) < 0) _wfreopen(file.c_str(), L"ab", stdout);
  if (_fileno(stderr) < 0) _wfreopen(file.c_str(), L"ab", stderr);
  // This C runtime has no line buffering: every write goes out at once.
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  std::setvbuf(stderr, nullptr, _IONBF, 0);
  SetStdHandle(STD_OUTPUT_HANDLE, reinterpret_cast<HANDLE>(_get_osfhandle(1)));
  SetStdHandle(STD_ERROR_HANDLE, reinterpret_cast<HANDLE>(_get_osfhandle(2)));
  return true;
}

}  // namespace nalfor::platform
