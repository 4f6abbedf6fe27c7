#include <windows.h>
#include <shellapi.h>

#include <memory>

#include "platform/shell_launcher.h"

namespace nalfor::platform {
namespace {

class Win32ShellLauncher : public ShellLauncher {
 public:
  bool open_folder(const std::filesystem::path& folder) override {
    // The folder is the file to open, never part of a command line, so its
    // name can't add arguments; and a failure shows no dialog of its own.
    const std::wstring file = folder.wstring();
    // Only ever a folder: a file's default action would run it.
    const DWORD attributes = GetFileAttributesW(file.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return false;
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof info;
    info.fMask = SEE_MASK_FLAG_NO_UI | SEE_MASK_CLASSNAME;
    info.lpClass = L"Folder";
    info.lpVerb = L"open";
    info.lpFile = file.c_str();
    info.nShow = SW_SHOWNORMAL;
    return ShellExecuteExW(&info) != FALSE;
  }

  bool edit_file(const std::filesystem::path& path) override {
    const std::wstring file = path.wstring();
    const DWORD attributes = GetFileAttributesW(file.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return false;
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof info;
    info.fMask = SEE_MASK_FLAG_NO_UI;
    info.lpVerb = L"open";
    info.lpFile = file.c_str();
    info.nShow = SW_SHOWNORMAL;
    if (ShellExecuteExW(&info) != FALSE) return true;
    // No program for .json on many systems: Notepad, by its full path so that
    // no other notepad.exe on the search path is run.
    wchar_t windows[MAX_PATH];
    const UINT length = GetWindowsDirectoryW(windows, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) return false;
    const std::wstring notepad = std::wstring(windows, length) + L"\\notepad.exe";
    const std::wstring arguments = L"\"" + file + L"\"";
    info.lpFile = notepad.c_str();
    info.lpParameters = arguments.c_str();
    return ShellExecuteExW(&info) != FALSE;
  }
};

}  // namespace

std::unique_ptr<ShellLauncher> make_system_shell_launcher() { return std::make_unique<Win32ShellLauncher>(); }

}  // namespace nalfor::platform
