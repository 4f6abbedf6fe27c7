/*
 * Holds the helpers that do not depend on how a process is started: finding a built file, reading
 * and polling output, making a folder, and setting an environment variable for a scope.
 * wait_for_text rereads the whole file through read_file at each poll, so it also works while the
 * file is still growing or does not exist yet.
 */
#include <fstream>
#include <sstream>
#include <thread>

#include "child_process.h"
#include "platform/environment.h"

namespace nalfor::testing {
namespace fs = std::filesystem;

fs::path build_file(const std::string& relative) {
  std::string dir = NALFOR_BINARY_DIR;
  // A Windows test program under Wine sees the build tree through drive Z:.
  if (platform::executable_path().string().find(':') != std::string::npos && !dir.empty() && dir[0] == '/') {
    dir = "Z:" + dir;
  }
  return (fs::path(dir) / relative).make_preferred();
}

std::string read_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

bool wait_for_text(const fs::path& file, const std::string& text, std::chrono::seconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (read_file(file).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

fs::path scratch_dir(const std::string& name) {
  // The process id keeps test programs running at the same time out of each other's folders.
  fs::path dir = fs::temp_directory_path() / ("nalfor_test_" + std::to_string(platform::process_id()) + "_" + name);
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

// The old value is read in the initialiser list, before the body overwrites it; name_ is declared
// first, so it is ready for get_env.
ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value)
    : name_(std::move(name)), previous_(platform::get_env(name_)) {
  platform::set_env(name_, value);
}

ScopedEnv::~ScopedEnv() { platform::set_env(name_, previous_); }

}  // namespace nalfor::testing
