#pragma once
// Writing a file so that a crash at any instant leaves either the old or the
// new contents: write a temporary file, force it to the disk, then rename it
// over the target in one step. Failures throw std::filesystem::filesystem_error.
#include <filesystem>
#include <string_view>

namespace nalfor::platform {

// Creates or truncates `file`, writes `bytes`, flushes them to the disk and closes it.
void write_file_durably(const std::filesystem::path& file, std::string_view bytes);

// Renames `from` over `to` in one step, replacing an existing `to`.
void replace_file(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace nalfor::platform
