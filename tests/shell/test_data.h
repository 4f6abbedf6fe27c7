#pragma once
#include <filesystem>

namespace nalfor::testing {

// The fixture folder; the Windows build runs under Wine, which sees the Linux
// file system as drive Z:.
inline std::filesystem::path shell_data_dir() {
#ifdef _WIN32
  return std::filesystem::path("Z:" NALFOR_SOURCE_DIR) / "tests" / "shell" / "data";
#else
  return std::filesystem::path(NALFOR_SOURCE_DIR) / "tests" / "shell" / "data";
#endif
}

}  // namespace nalfor::testing
