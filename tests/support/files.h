#pragma once
// Whole files as bytes, as the tests write fixtures and read back results.
#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

namespace nalfor::test_support {

// A file's whole contents; empty when it is missing or can't be read.
std::string read_file(const std::filesystem::path& file);

// Replaces the file's contents with exactly these bytes.
void write_file(const std::filesystem::path& file, std::string_view bytes);

// Waits until the file holds `text` (another process writes it), at most `limit`.
bool wait_for_text(const std::filesystem::path& file, std::string_view text,
                   std::chrono::seconds limit = std::chrono::seconds(30));

}  // namespace nalfor::test_support
