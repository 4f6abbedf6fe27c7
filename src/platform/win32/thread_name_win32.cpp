#include "platform/thread_name.h"

#include <windows.h>

#include "platform/win32/utf.h"

namespace nalfor::platform {

void set_current_thread_name(std::string_view name) {
  // SetThreadDescription exists from Windows 10 1607 on; look it up at run time.
  using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
  if (!kernel) return;
  auto set = reinterpret_cast<SetDescription>(reinterpret_cast<void*>(GetProcAddress(kernel, "SetThreadDescription")));
  if (!set) return;
  std::wstring wide = win32::widen(name);
  set(GetCurrentThread(), wide.c_str());
}

}  // namespace nalfor::platform
