/*
 * Reads and sets environment variables and finds the process's id and its home, program and
 * temporary paths. Strings are UTF-8 outside and wide towards Windows, converted by widen and
 * narrow at each call. home_dir builds on get_env and falls back to the current directory.
 */
#include "platform/environment.h"

#include <windows.h>

#include <vector>

#include "platform/win32/utf.h"

namespace nalfor::platform {

using win32::narrow;
using win32::widen;

std::optional<std::string> get_env(std::string_view name) {
  std::wstring wname = widen(name);
  // The size counts the terminator, the second call's result doesn't: for "abc" they are 4 and 3.
  DWORD size = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
  if (size == 0) {
    if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    return std::string();
  }
  std::vector<wchar_t> buffer(size);
  DWORD written = GetEnvironmentVariableW(wname.c_str(), buffer.data(), size);
  return narrow(std::wstring_view(buffer.data(), written));
}

void set_env(std::string_view name, const std::optional<std::string>& value) {
  std::wstring wname = widen(name);
  if (value) {
    std::wstring wvalue = widen(*value);
    SetEnvironmentVariableW(wname.c_str(), wvalue.c_str());
    // The C runtime keeps its own copy of the environment, which getenv reads, so both are
    // changed. There an empty value removes the variable.
    _wputenv_s(wname.c_str(), wvalue.c_str());
  } else {
    SetEnvironmentVariableW(wname.c_str(), nullptr);
    _wputenv_s(wname.c_str(), L"");
  }
}

std::filesystem::path home_dir() {
  if (auto profile = get_env("USERPROFILE"); profile && !profile->empty()) {
    return path_from_utf8(*profile);
  }
  auto drive = get_env("HOMEDRIVE").value_or("");
  auto path = get_env("HOMEPATH").value_or("");
  if (!drive.empty() || !path.empty()) return path_from_utf8(drive + path);
  return std::filesystem::current_path();
}

std::filesystem::path executable_path() {
  std::vector<wchar_t> buffer(MAX_PATH);
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return {};
    // A result that fills the buffer was cut short, so the buffer doubles, from 260 to 520 and on,
    // until the path fits.
    if (n < buffer.size()) return std::filesystem::path(std::wstring(buffer.data(), n));
    buffer.resize(buffer.size() * 2);
  }
}

std::filesystem::path temp_dir() {
  std::error_code ec;
  auto path = std::filesystem::temp_directory_path(ec);
  return ec ? std::filesystem::current_path() : path;
}

unsigned long process_id() { return GetCurrentProcessId(); }

std::filesystem::path path_from_utf8(std::string_view text) { return std::filesystem::path(widen(text)); }

std::string path_to_utf8(const std::filesystem::path& path) { return narrow(path.wstring()); }

}  // namespace nalfor::platform
