#pragma once
// Names the calling thread for debuggers and crash reports; best effort.
#include <string_view>

namespace nalfor::platform {

void set_current_thread_name(std::string_view name);

}  // namespace nalfor::platform
