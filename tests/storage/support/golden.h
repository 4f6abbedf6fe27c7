#pragma once
// The committed files that saving must reproduce byte for byte.
#include <filesystem>
#include <string_view>

namespace nalfor::test {

inline std::filesystem::path golden(std::string_view name) {
  return std::filesystem::path(NALFOR_SOURCE_DIR) / "tests" / "storage" / "golden" / name;
}

}  // namespace nalfor::test
