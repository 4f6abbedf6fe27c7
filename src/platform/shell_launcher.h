#pragma once
// Asks the desktop shell to open something with its default action.
#include <filesystem>
#include <memory>

namespace nalfor::platform {

class ShellLauncher {
 public:
  virtual ~ShellLauncher() = default;
  // Opens a folder in the file browser; false when the path is not a folder or
  // the shell refused.
  virtual bool open_folder(const std::filesystem::path& folder) = 0;
  // Opens a text file (the settings) in the user's editor: the file's own
  // program, else Notepad. False when it is not a file or nothing opened it.
  virtual bool edit_file(const std::filesystem::path& file) = 0;
};

std::unique_ptr<ShellLauncher> make_system_shell_launcher();

}  // namespace nalfor::platform
