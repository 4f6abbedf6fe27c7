#pragma once
// Process environment: variables, well-known folders, the executable.
// Strings are UTF-8 everywhere in the program; the Windows implementation converts.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace nalfor::platform {

// The value of an environment variable, or nothing when it is not set.
std::optional<std::string> get_env(std::string_view name);

// Sets (or with nullopt removes) a variable of this process; used by tests and tools.
void set_env(std::string_view name, const std::optional<std::string>& value);

// The user's home (profile) folder.
std::filesystem::path home_dir();

// Full path of the running executable file.
std::filesystem::path executable_path();

// The system's folder for temporary files.
std::filesystem::path temp_dir();

// The process identifier.
unsigned long process_id();

// A path from UTF-8 text, and back; std::filesystem's narrow conversions are
// not UTF-8 on Windows.
std::filesystem::path path_from_utf8(std::string_view text);
std::string path_to_utf8(const std::filesystem::path& path);

}  // namespace nalfor::platform
