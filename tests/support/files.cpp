/*
 * Reads and writes whole files as raw bytes, and polls a file until a text appears in it or time
 * runs out.
 */
#include "support/files.h"

#include <fstream>
#include <sstream>
#include <thread>

namespace nalfor::test_support {

std::string read_file(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

void write_file(const std::filesystem::path& file, std::string_view bytes) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

bool wait_for_text(const std::filesystem::path& file, std::string_view text, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    // A file that can't be opened reads as empty, so one that doesn't exist yet is simply tried
    // again after the pause.
    if (read_file(file).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

}  // namespace nalfor::test_support
