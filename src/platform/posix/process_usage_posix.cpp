/*
 * Reads the process's own peak memory, processor time and page faults from the kernel, giving zero
 * when a figure can't be had.
 */
#include <sys/resource.h>

#include <fstream>
#include <string>

#include "platform/process_usage.h"

namespace nalfor::platform {

std::uint64_t peak_memory_bytes() {
  std::ifstream in("/proc/self/status");
  std::string key;
  while (in >> key) {
    if (key == "VmHWM:") {
      std::uint64_t kb = 0;
      in >> kb;
      // The kernel gives kilobytes: 2048 becomes 2097152 bytes.
      return kb * 1024;
    }
    // Drops the rest of the line, so that the next word read is a field name again.
    std::getline(in, key);
  }
  return 0;
}

double cpu_seconds() {
  rusage usage{};
  if (getrusage(RUSAGE_SELF, &usage) != 0) return 0.0;
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  // User and system time together; 1 s and 500000 µs count as 1.5.
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

std::uint64_t page_faults() {
  rusage usage{};
  if (getrusage(RUSAGE_SELF, &usage) != 0) return 0;
  return static_cast<std::uint64_t>(usage.ru_minflt) + static_cast<std::uint64_t>(usage.ru_majflt);
}

}  // namespace nalfor::platform
