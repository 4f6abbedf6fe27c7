#include "support/child_process.h"

#include "platform/environment.h"

namespace nalfor::test_support {

std::filesystem::path build_file(const std::string& relative) {
  std::string dir = NALFOR_BINARY_DIR;
  // A Windows test program under Wine sees the build tree through drive Z:.
  if (platform::executable_path().string().find(':') != std::string::npos && !dir.empty() && dir[0] == '/') {
    dir = "Z:" + dir;
  }
  return (std::filesystem::path(dir) / relative).make_preferred();
}

}  // namespace nalfor::test_support
