/*
 * Writes bytes to a file and forces them to disk, and moves one file over another. A caller can
 * chain the two: put new content in a side file with write_file_durably, then swap it in with
 * replace_file. Both report failure by throwing filesystem_error with the Windows error code.
 */
#include "platform/file_replace.h"

#include <windows.h>

#include <system_error>

namespace nalfor::platform {
namespace fs = std::filesystem;

namespace {

std::error_code last_error() { return std::error_code(static_cast<int>(GetLastError()), std::system_category()); }

class Handle {
 public:
  explicit Handle(HANDLE handle) : handle_(handle) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
  }
  HANDLE get() const { return handle_; }
  HANDLE release() {
    HANDLE handle = handle_;
    handle_ = INVALID_HANDLE_VALUE;
    return handle;
  }

 private:
  HANDLE handle_;
};

}  // namespace

void write_file_durably(const fs::path& file, std::string_view bytes) {
  // Share mode 0 keeps others from opening the file while it is written; CREATE_ALWAYS discards
  // any earlier content.
  Handle handle(CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (handle.get() == INVALID_HANDLE_VALUE) throw fs::filesystem_error("cannot create file", file, last_error());
  const char* data = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    // WriteFile takes a 32-bit count, so larger content goes in pieces of at most 1 GiB: 2.5 GiB
    // goes as 1, 1 and 0.5.
    DWORD chunk = left > (1u << 30) ? (1u << 30) : static_cast<DWORD>(left);
    DWORD written = 0;
    if (!WriteFile(handle.get(), data, chunk, &written, nullptr) || written == 0) {
      throw fs::filesystem_error("cannot write file", file, last_error());
    }
    data += written;
    left -= written;
  }
  if (!FlushFileBuffers(handle.get())) throw fs::filesystem_error("cannot flush file to disk", file, last_error());
  // release() gives up ownership first, so the destructor won't close the handle again; closing
  // here lets a failure be reported.
  if (!CloseHandle(handle.release())) throw fs::filesystem_error("cannot close file", file, last_error());
}

void replace_file(const fs::path& from, const fs::path& to) {
  // Virus scanners, indexers and sync clients open files for a moment without
  // sharing deletion, and the replace is refused while they do: try again briefly.
  constexpr int attempts = 20;
  for (int attempt = 1;; ++attempt) {
    if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return;
    DWORD error = GetLastError();
    bool transient = error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION;
    // The last attempt throws without sleeping: 20 tries with 19 pauses of 50 ms, about a second
    // in all.
    if (!transient || attempt == attempts) {
      throw fs::filesystem_error("cannot replace file", from, to,
                                 std::error_code(static_cast<int>(error), std::system_category()));
    }
    Sleep(50);
  }
}

}  // namespace nalfor::platform
