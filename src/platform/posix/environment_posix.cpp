/*
 * Wraps the process's environment variables and finds its standard paths. The folder lookups go
 * through fallbacks when a source gives nothing, while executable_path answers with an empty path
 * on failure. Paths and UTF-8 text are converted without changing a byte.
 */
#include "platform/environment.h"

#include <cstdlib>
#include <pwd.h>
#include <unistd.h>

namespace nalfor::platform {

// A variable that is set but empty gives an empty string, distinct from nullopt for one that is
// not set.
std::optional<std::string> get_env(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

void set_env(std::string_view name, const std::optional<std::string>& value) {
  if (value) {
    ::setenv(std::string(name).c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(std::string(name).c_str());
  }
}

std::filesystem::path home_dir() {
  // An empty HOME counts as missing; the user database comes next, then the current folder.
  if (auto home = get_env("HOME"); home && !home->empty()) return *home;
  if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr) {
    return pw->pw_dir;
  }
  return std::filesystem::current_path();
}

std::filesystem::path executable_path() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : path;
}

std::filesystem::path temp_dir() {
  std::error_code ec;
  auto path = std::filesystem::temp_directory_path(ec);
  return ec ? std::filesystem::path("/tmp") : path;
}

unsigned long process_id() { return static_cast<unsigned long>(::getpid()); }

std::filesystem::path path_from_utf8(std::string_view text) { return std::filesystem::path(text); }

std::string path_to_utf8(const std::filesystem::path& path) { return path.string(); }

}  // namespace nalfor::platform
