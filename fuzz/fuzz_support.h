#pragma once
// Helpers shared by the fuzz targets: a private scratch folder for readers that
// take a path, and a check that aborts (so libFuzzer keeps the input).
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>

namespace nalfor::fuzz {

// A folder of this process's own, emptied of nothing: targets overwrite the
// files they use. Removed at exit.
const std::filesystem::path& scratch_dir();

// Writes the bytes to the file, replacing it.
void write_file(const std::filesystem::path& file, std::string_view bytes);

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Aborts with the message when the condition is false.
void require(bool condition, const char* what);

// Whether the bytes are valid UTF-8 (no surrogates, no overlong forms, at most U+10FFFF).
bool valid_utf8(std::string_view s);

}  // namespace nalfor::fuzz
