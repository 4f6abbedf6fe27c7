#include "platform/system_functions.h"

namespace nalfor::platform {

// The Linux build's modules are stand-ins and libraries bound at start; there is
// nothing left to resolve.
std::vector<std::string> unresolved_system_functions(std::string_view module) {
  for (std::string_view known : {"app", "hotkey_manager", "recorder", "text_inserter", "transcriber"}) {
    if (module == known) return {};
  }
  return {std::string(module) + "!(unknown module)"};
}

}  // namespace nalfor::platform
