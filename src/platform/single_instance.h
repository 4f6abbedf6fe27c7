#pragma once
// The named mutex that the single-instance lock is made of: create (or open) it,
// learning whether it existed before, and close a handle. Windows: a kernel
// mutex in the logon session. Linux: a per-user lock file in the
// session's runtime folder with the same meaning (the name exists while a
// process holds it).
#include <cstdint>
#include <memory>
#include <string_view>

namespace nalfor::platform {

class NamedMutexApi {
 public:
  using Handle = std::uintptr_t;  // 0: no handle
  struct Opened {
    Handle handle = 0;     // 0: the mutex could not be made or opened
    bool existed = false;  // another handle to the name was open already
  };
  virtual ~NamedMutexApi() = default;

  // Creates the mutex, not initially owned, or opens the existing one.
  virtual Opened create_mutex(std::string_view name) = 0;
  virtual void close_handle(Handle handle) = 0;
};

std::unique_ptr<NamedMutexApi> make_system_named_mutex_api();

}  // namespace nalfor::platform
