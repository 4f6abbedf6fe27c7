#pragma once
// The kernel calls that the single-instance lock is made of: create (or open) a
// named mutex, ask whether it existed before, close a handle. Windows: the real
// CreateMutexW, GetLastError and CloseHandle. Linux: a per-user lock file in the
// session's runtime folder with the same meaning (the name exists while a
// process holds it).
#include <cstdint>
#include <memory>
#include <string_view>

namespace nalfor::platform {

class NamedMutexApi {
 public:
  using Handle = std::uintptr_t;  // 0: no handle
  virtual ~NamedMutexApi() = default;

  // CreateMutexW(no security attributes, not initially owned, name). 0 on failure.
  virtual Handle create_mutex(std::string_view name) = 0;
  // The error code of the last create_mutex on this thread (183: it existed).
  virtual unsigned long last_error() const = 0;
  virtual void close_handle(Handle handle) = 0;
};

std::unique_ptr<NamedMutexApi> make_system_named_mutex_api();

}  // namespace nalfor::platform
