/*
 * Keeps a file unreadable by holding an open handle to it, which release or the destructor closes.
 */
#include <windows.h>

#include <system_error>

#include "support/held_file.h"

namespace nalfor::test {
namespace fs = std::filesystem;

HeldFile::HeldFile(const fs::path& file) : file_(file) {
  // With a share mode of 0, other opens for reading fail until the handle is closed; OPEN_EXISTING
  // makes a missing file an error.
  HANDLE handle = CreateFileW(file.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    throw fs::filesystem_error("cannot hold file", file,
                               std::error_code(static_cast<int>(GetLastError()), std::system_category()));
  }
  handle_ = handle;
  held_ = true;
}

HeldFile::~HeldFile() { release(); }

void HeldFile::release() {
  if (!held_) return;
  held_ = false;
  CloseHandle(static_cast<HANDLE>(handle_));
}

}  // namespace nalfor::test
