/*
 * Builds each line in full before taking the lock, so threads hold it only for the write and
 * flush.
 */
#include "core/log.h"

#include <cstdio>
#include <mutex>
#include <string>

namespace nalfor::log {

void line(std::string_view text) {
  static std::mutex mutex;
  std::string whole;
  whole.reserve(text.size() + 2);
  whole.append(text);
  whole.append("\r\n");
  std::lock_guard lock(mutex);
  std::fwrite(whole.data(), 1, whole.size(), stderr);
  std::fflush(stderr);
}

}  // namespace nalfor::log
