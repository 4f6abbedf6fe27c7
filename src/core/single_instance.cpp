#include "core/single_instance.h"

#include <memory>

namespace nalfor::core {
namespace {
// Never closed: the system releases the mutex when the process ends.
platform::NamedMutexApi::Handle mutex_handle = 0;
}  // namespace

bool acquire_single_instance(platform::NamedMutexApi& api) {
  const platform::NamedMutexApi::Opened mutex = api.create_mutex(MUTEX_NAME);
  if (mutex.handle == 0) return true;
  if (mutex.existed) {
    api.close_handle(mutex.handle);
    return false;
  }
  mutex_handle = mutex.handle;
  return true;
}

bool acquire_single_instance() {
  // Lives as long as the process, like the handle it made.
  static const std::unique_ptr<platform::NamedMutexApi> api = platform::make_system_named_mutex_api();
  return acquire_single_instance(*api);
}

}  // namespace nalfor::core
