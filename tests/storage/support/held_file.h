#pragma once
// A file that exists but can't be read while this object holds it, as when a
// virus scanner or a sync client has it open. On Windows the file is opened
// without sharing; elsewhere it is set aside and replaced by a link to a file
// whose reads fail.
#include <filesystem>

namespace nalfor::test {

class HeldFile {
 public:
  explicit HeldFile(const std::filesystem::path& file);
  ~HeldFile();  // releases
  HeldFile(const HeldFile&) = delete;
  HeldFile& operator=(const HeldFile&) = delete;

  // Makes the file readable again, with its contents as they were; safe to call twice.
  void release();

 private:
  std::filesystem::path file_;
  void* handle_ = nullptr;
  bool held_ = false;
};

}  // namespace nalfor::test
