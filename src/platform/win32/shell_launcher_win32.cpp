#include <windows.h>
#include <shellapi.h>

#include <memory>

#include "platform/shell_launcher.h"

namespace nalfor::platform {
namespace {

class Win32ShellLauncher : public ShellLauncher {
 public:
  bool open_folder(const std::filesystem::path& folder) override {
    // The folder is passed as the file to open, never through a command line,
    // so its name can't add arguments or run anything else.
    const HINSTANCE result =
        ShellExecuteW(nullptr, L"open", folder.wstring().c_str(), nullptr, nullptr, SW_SHOWNORMAL);
    return reinterpret_cast<INT_PTR>(result) > 32;
  }
};

}  // namespace

std::unique_ptr<ShellLauncher> make_system_shell_launcher() { return std::make_unique<Win32ShellLauncher>(); }

}  // namespace nalfor::platform
