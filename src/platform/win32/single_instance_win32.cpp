/*
 * Creates or opens a named mutex without taking ownership of it, and reports whether the name
 * already existed. A handle is returned in both cases, and the caller gives it back through
 * close_handle.
 */
#include <windows.h>

#include "platform/single_instance.h"
#include "platform/win32/utf.h"

namespace nalfor::platform {
namespace {

class Win32NamedMutexApi final : public NamedMutexApi {
 public:
  Opened create_mutex(std::string_view name) override {
    std::wstring wname = win32::widen(name);
    HANDLE handle = CreateMutexW(nullptr, FALSE, wname.c_str());
    // Read straight after the creation, before another call can overwrite the last error.
    const bool existed = GetLastError() == ERROR_ALREADY_EXISTS;
    return {reinterpret_cast<Handle>(handle), handle != nullptr && existed};
  }
  void close_handle(Handle handle) override { CloseHandle(reinterpret_cast<HANDLE>(handle)); }
};

}  // namespace

std::unique_ptr<NamedMutexApi> make_system_named_mutex_api() { return std::make_unique<Win32NamedMutexApi>(); }

}  // namespace nalfor::platform
