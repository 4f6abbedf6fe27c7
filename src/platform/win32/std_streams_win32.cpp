#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

#include <cstdio>

#include "platform/std_streams.h"

namespace nalfor::platform {
namespace {

bool stream_present(FILE* stream, DWORD std_handle) {
  HANDLE handle = GetStdHandle(std_handle);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return false;
  int fd = _fileno(stream);
  return fd >= 0 && _get_osfhandle(fd) != -1 && _get_osfhandle(fd) != -2;
}

}  // namespace

bool has_stdout() { return stream_present(stdout, STD_OUTPUT_HANDLE); }
bool has_stderr() { return stream_present(stderr, STD_ERROR_HANDLE); }
bool runs_packaged() { return true; }

bool redirect_output_to(const std::filesystem::path& file) {
  int fd = _wopen(file.c_str(), _O_WRONLY | _O_APPEND | _O_CREAT | _O_BINARY | _O_NOINHERIT, _S_IREAD | _S_IWRITE);
  if (fd < 0) return false;
  std::fflush(stdout);
  std::fflush(stderr);
  // A windowed process has no descriptors 1 and 2 behind stdout and stderr;
  // reopening the streams gives them some, then both are pointed at the log.
  if (_fileno(stdout) < 0) _wfreopen(L"NUL", L"wb", stdout);
  if (_fileno(stderr) < 0) _wfreopen(L"NUL", L"wb", stderr);
  int out = _fileno(stdout);
  int err = _fileno(stderr);
  if (out < 0 || err < 0 || _dup2(fd, out) != 0 || _dup2(fd, err) != 0) {
    if (fd != out && fd != err) _close(fd);
    return false;
  }
  if (fd != out && fd != err) _close(fd);
  _setmode(out, _O_BINARY);  // the log writes its own CR LF
  _setmode(err, _O_BINARY);
  // The C runtime here has no line buffering: every write goes out at once.
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  std::setvbuf(stderr, nullptr, _IONBF, 0);
  SetStdHandle(STD_OUTPUT_HANDLE, reinterpret_cast<HANDLE>(_get_osfhandle(out)));
  SetStdHandle(STD_ERROR_HANDLE, reinterpret_cast<HANDLE>(_get_osfhandle(err)));
  return true;
}

}  // namespace nalfor::platform
