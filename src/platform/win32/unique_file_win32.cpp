/*
 * Creates a file under a random name that was not taken and owns its handle until close or
 * destruction. Data goes out through the handle that create opened, and closing leaves the file on
 * disk. A handle_ of -1 marks an object that is closed or moved from, which write rejects and
 * close ignores.
 */
#include <windows.h>

#include <system_error>

#include "platform/environment.h"
#include "platform/unique_file.h"
#include "platform/unique_file_name.h"

namespace nalfor::platform {
namespace {

HANDLE as_handle(std::intptr_t h) { return reinterpret_cast<HANDLE>(h); }

std::system_error last_error(const std::string& what) {
  return std::system_error(static_cast<int>(GetLastError()), std::system_category(), what);
}

}  // namespace

UniqueFile UniqueFile::create(const std::filesystem::path& folder, std::string_view prefix, std::string_view suffix) {
  DWORD error = ERROR_FILE_EXISTS;
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::filesystem::path path =
        folder / path_from_utf8(std::string(prefix) + random_name_part() + std::string(suffix));
    // CREATE_NEW fails on any existing file or link under the name.
    HANDLE h =
        CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE) return UniqueFile(std::move(path), reinterpret_cast<std::intptr_t>(h));
    error = GetLastError();
    // Only a name clash is worth a new random part; another error, such as a missing folder, ends
    // the loop and is thrown below.
    if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) break;
  }
  throw std::system_error(static_cast<int>(error), std::system_category(),
                          "cannot create a temporary file in " + path_to_utf8(folder));
}

UniqueFile::UniqueFile(UniqueFile&& other) noexcept : path_(std::move(other.path_)), handle_(other.handle_) {
  // Leaves the source without a handle, so only one destructor closes it.
  other.handle_ = -1;
}

UniqueFile::~UniqueFile() {
  if (handle_ != -1) CloseHandle(as_handle(handle_));
}

void UniqueFile::write(std::span<const std::uint8_t> bytes) {
  if (handle_ == -1) throw std::system_error(ERROR_INVALID_HANDLE, std::system_category(), "write to a closed file");
  while (!bytes.empty()) {
    // WriteFile takes a 32-bit count, so a 2.5 GiB span goes out as 1, 1 and 0.5 GiB.
    DWORD chunk = bytes.size() > 0x40000000u ? 0x40000000u : static_cast<DWORD>(bytes.size());
    DWORD written = 0;
    if (!WriteFile(as_handle(handle_), bytes.data(), chunk, &written, nullptr)) {
      throw last_error("cannot write " + path_to_utf8(path_));
    }
    bytes = bytes.subspan(written);
  }
}

void UniqueFile::close() {
  if (handle_ == -1) return;
  HANDLE h = as_handle(handle_);
  // Cleared before CloseHandle, so that the destructor doesn't close the handle again when this
  // throws.
  handle_ = -1;
  if (!CloseHandle(h)) throw last_error("cannot close " + path_to_utf8(path_));
}

}  // namespace nalfor::platform
