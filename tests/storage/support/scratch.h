/*
 * Gives a test its own folder under the system's temporary directory and handles whole files as
 * raw bytes. The constructor empties and creates the folder, and the destructor deletes it with
 * whatever the test left there.
 */
#pragma once
// A fresh folder for one test, removed afterwards.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "platform/environment.h"

namespace nalfor::test {

class ScratchDir {
 public:
  // The name history in process 4120 gives nalfor_history_4120, so parallel processes stay apart;
  // objects alive together in one process need different names, as each new one empties its
  // folder.
  explicit ScratchDir(std::string_view name)
      : path_(std::filesystem::temp_directory_path() /
              ("nalfor_" + std::string(name) + "_" + std::to_string(platform::process_id()))) {
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~ScratchDir() {
    std::error_code ec;
    // The error_code overload reports a failed removal without throwing out of the destructor.
    std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

inline std::string read_bytes(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline void write_bytes(const std::filesystem::path& file, std::string_view bytes) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::filesystem::path golden(std::string_view name) {
  return std::filesystem::path(NALFOR_SOURCE_DIR) / "tests" / "storage" / "golden" / name;
}

}  // namespace nalfor::test
