#include "platform/thread_name.h"

#include <pthread.h>

#include <string>

namespace nalfor::platform {

void set_current_thread_name(std::string_view name) {
  // Linux keeps at most 15 bytes.
  std::string shortened(name.substr(0, 15));
  pthread_setname_np(pthread_self(), shortened.c_str());
}

}  // namespace nalfor::platform
