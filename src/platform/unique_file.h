#pragma once
// A new file with a unique name, created exclusively: an existing file (or a
// link planted under the name) is never opened. Written through the handle that
// created it, so nothing can swap the file in between.
#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

namespace nalfor::platform {

class UniqueFile {
 public:
  // Creates "{prefix}{random}{suffix}" in `folder`, retrying on a name clash.
  // Throws std::system_error when no file can be created.
  static UniqueFile create(const std::filesystem::path& folder, std::string_view prefix, std::string_view suffix);

  UniqueFile(UniqueFile&& other) noexcept;
  UniqueFile& operator=(UniqueFile&&) = delete;
  UniqueFile(const UniqueFile&) = delete;
  ~UniqueFile();  // closes, ignoring errors

  const std::filesystem::path& path() const { return path_; }
  // Throws std::system_error.
  void write(std::span<const std::uint8_t> bytes);
  void close();

 private:
  UniqueFile(std::filesystem::path path, std::intptr_t handle) : path_(std::move(path)), handle_(handle) {}

  std::filesystem::path path_;
  std::intptr_t handle_;  // the system's file handle; -1 when closed
};

}  // namespace nalfor::platform
