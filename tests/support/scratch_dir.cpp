/*
 * Makes a uniquely named temporary folder and deletes it on destruction unless kept.
 */
#include "support/scratch_dir.h"

#include <atomic>
#include <string>

#include "platform/environment.h"

namespace nalfor::test_support {

ScratchDir::ScratchDir(std::string_view name) {
  static std::atomic<unsigned> counter{0};
  path_ = platform::temp_dir() / ("nalfor-" + std::string(name) + "-" + std::to_string(platform::process_id()) + "-" +
                                  std::to_string(++counter));
  // A folder left by an earlier process with the same id would otherwise bring its old files
  // along.
  std::filesystem::remove_all(path_);
  std::filesystem::create_directories(path_);
}

ScratchDir::~ScratchDir() {
  if (kept_) return;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace nalfor::test_support
