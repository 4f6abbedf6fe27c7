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
    std::error_code error;
    if (!std::filesystem::is_directory(folder, error)) return false;
    std::lock_guard lock(mutex_);
    opened_.push_back(folder);
    return succeed;
  }
  std::vector<std::filesystem::path> opened() const {
    std::lock_guard lock(mutex_);
    return opened_;
  }
  bool succeed = true;

 private:
  mutable std::mutex mutex_;
  std::vector<std::filesystem::path> opened_;
};

}  // namespace nalfor::platform
