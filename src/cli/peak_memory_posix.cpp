/*
 * Reads the process's peak resident memory from the VmHWM line of /proc/self/status, converting
 * its kB to bytes.
 */
#include <fstream>
#include <string>

#include "cli/peak_memory.h"

namespace nalfor::cli {

std::uint64_t peak_memory_bytes() {
  std::ifstream in("/proc/self/status");
  std::string key;
  while (in >> key) {
    if (key == "VmHWM:") {
      std::uint64_t kb = 0;
      in >> kb;
      return kb * 1024;
    }
    std::getline(in, key);
  }
  return 0;
}

}  // namespace nalfor::cli
