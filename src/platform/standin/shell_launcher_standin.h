/*
 * Takes the shell's place by checking that a path exists and is of the right kind, then appending
 * it to a list under a mutex; nothing is launched.
 */
#pragma once
// Records what the program asked the shell to open.
#include <filesystem>
#include <mutex>
#include <system_error>
#include <vector>

#include "platform/shell_launcher.h"

namespace nalfor::platform {

class ShellLauncherStandin : public ShellLauncher {
 public:
  bool open_folder(const std::filesystem::path& folder) override {
    // With an error_code, is_directory doesn't throw: a missing path or a failed query gives false
    // and leaves no record.
    std::error_code error;
    if (!std::filesystem::is_directory(folder, error)) return false;
    std::lock_guard lock(mutex_);
    opened_.push_back(folder);
    // The request is recorded even when succeed is false, so a test can see the attempt behind a
    // reported failure.
    return succeed;
  }
  bool edit_file(const std::filesystem::path& file) override {
    std::error_code error;
    if (!std::filesystem::is_regular_file(file, error)) return false;
    std::lock_guard lock(mutex_);
    edited_.push_back(file);
    return succeed;
  }
  std::vector<std::filesystem::path> edited() const {
    std::lock_guard lock(mutex_);
    return edited_;
  }
  std::vector<std::filesystem::path> opened() const {
    std::lock_guard lock(mutex_);
    return opened_;
  }
  bool succeed = true;

 private:
  mutable std::mutex mutex_;
  std::vector<std::filesystem::path> opened_;
  std::vector<std::filesystem::path> edited_;
};

}  // namespace nalfor::platform
