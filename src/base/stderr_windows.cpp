#include <io.h>

#include "base/log.h"

namespace nalfor::base {

// The C runtime's descriptor 2: after start-up it is the log file (see
// platform's redirect_output_to), whatever the Win32 standard handle says.
void write_stderr(std::string_view text) {
  while (!text.empty()) {
    int n = _write(2, text.data(), static_cast<unsigned>(text.size()));
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace nalfor::base
