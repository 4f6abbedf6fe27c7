/*
 * Checks at run time whether the system offers the functions that a given module needs. A static
 * table lists them by module and library, and one module may have several rows. The lookup walks
 * the rows of the requested module, loads each library and tries to resolve each name. What can't
 * be found comes back as "library!function", so an empty result means that everything was
 * resolved.
 */
#include <windows.h>

#include <initializer_list>

#include "platform/system_functions.h"
#include "platform/win32/utf.h"

namespace nalfor::platform {
namespace {

struct Needs {
  std::string_view module;
  std::string_view library;
  std::initializer_list<const char*> functions;
};

// What each module calls in the system, library by library.
const Needs kNeeds[] = {
    {"app",
     "user32.dll",
     {"RegisterClassExW", "CreateWindowExW", "DestroyWindow", "SetTimer", "KillTimer", "GetMessageW",
      "TranslateMessage", "DispatchMessageW", "PostMessageW", "ShowWindow", "SetWindowPos", "GetWindowLongPtrW",
      "SetWindowLongPtrW"}},
    {"app",
     "kernel32.dll",
     {"CreateMutexW", "GetLastError", "CloseHandle", "SetConsoleCtrlHandler", "CreateEventW", "SetEvent",
      "WaitForMultipleObjects"}},
    {"app", "shell32.dll", {"Shell_NotifyIconW", "ShellExecuteW"}},
    {"app", "advapi32.dll", {"RegOpenKeyExW", "RegQueryValueExW", "RegSetValueExW", "RegDeleteValueW"}},
    {"hotkey_manager",
     "user32.dll",
     {"RegisterHotKey", "UnregisterHotKey", "GetMessageW", "PeekMessageW", "PostThreadMessageW", "VkKeyScanW",
      "SetWindowsHookExW", "CallNextHookEx", "UnhookWindowsHookEx"}},
    {"hotkey_manager", "kernel32.dll", {"GetCurrentThreadId", "GetModuleHandleW"}},
    {"recorder", "winmm.dll", {"waveInGetNumDevs", "waveInOpen", "waveInClose"}},
    {"text_inserter",
     "user32.dll",
     {"SendInput", "GetAsyncKeyState", "OpenClipboard", "CloseClipboard", "EmptyClipboard", "EnumClipboardFormats",
      "GetClipboardData", "SetClipboardData", "GetClipboardSequenceNumber", "GetClipboardOwner",
      "RegisterClipboardFormatW", "GetClipboardFormatNameW", "GetForegroundWindow", "GetClassNameW",
      "GetWindowThreadProcessId"}},
    {"text_inserter",
     "kernel32.dll",
     {"GlobalAlloc", "GlobalLock", "GlobalUnlock", "GlobalSize", "GlobalFree", "OpenProcess"}},
    {"text_inserter",
     "advapi32.dll",
     {"OpenProcessToken", "GetTokenInformation", "GetSidSubAuthority", "GetSidSubAuthorityCount"}},
    {"text_inserter",
     "gdi32.dll",
     {"GetEnhMetaFileBits", "SetEnhMetaFileBits", "GetMetaFileBitsEx", "SetMetaFileBitsEx"}},
    {"transcriber", "kernel32.dll", {"GlobalMemoryStatusEx", "GetActiveProcessorCount"}},
};

}  // namespace

std::vector<std::string> unresolved_system_functions(std::string_view module) {
  std::vector<std::string> missing;
  // Tells a module whose functions all resolve from a name that isn't in the table; both would
  // otherwise return an empty list.
  bool known = false;
  for (const Needs& needs : kNeeds) {
    if (needs.module != module) continue;
    known = true;
    std::wstring library = win32::widen(needs.library);
    // Searches the system directory only, so a DLL of the same name next to the program isn't
    // picked up.
    HMODULE handle = LoadLibraryExW(library.c_str(), nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    for (const char* function : needs.functions) {
      // If the library itself can't be loaded, each of its functions is listed as missing.
      if (handle == nullptr || GetProcAddress(handle, function) == nullptr) {
        missing.push_back(std::string(needs.library) + "!" + function);
      }
    }
    // Balances the load above; the addresses were only compared with null and aren't kept.
    if (handle != nullptr) FreeLibrary(handle);
  }
  if (!known) missing.push_back(std::string(module) + "!(unknown module)");
  return missing;
}

}  // namespace nalfor::platform
