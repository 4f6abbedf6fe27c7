#include "base/log.h"

#include <mutex>
#include <string>

namespace nalfor::base {

void log_line(std::string_view text) {
  static std::mutex mutex;
  std::string whole;
  whole.reserve(text.size() + 2);
  whole.append(text);
  whole.append("\r\n");
  std::lock_guard lock(mutex);
  // Straight to the descriptor: a windowed process's C stream may have none.
  write_stderr(whole);
}

}  // namespace nalfor::base
