#pragma once
// A fresh, empty folder for one test, removed with everything in it at the end.
#include <filesystem>
#include <string_view>

namespace nalfor::test_support {

class ScratchDir {
 public:
  // Below the system's temporary folder; the name tells whose it is, and the
  // process and a counter keep parallel tests and repeated names apart.
  explicit ScratchDir(std::string_view name = "test");
  ~ScratchDir();  // removes the folder unless keep() was called
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  operator const std::filesystem::path&() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& name) const { return path_ / name; }

  // Leaves the folder in place at the end, for a look at what a failed test left.
  void keep() { kept_ = true; }

 private:
  std::filesystem::path path_;
  bool kept_ = false;
};

}  // namespace nalfor::test_support
