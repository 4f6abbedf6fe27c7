/*
 * Writes the whole text to descriptor 2, resuming after short writes and signals, and gives up
 * silently on any other failure.
 */
#include <unistd.h>

#include <cerrno>

#include "base/log.h"

namespace nalfor::base {

void write_stderr(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace nalfor::base
