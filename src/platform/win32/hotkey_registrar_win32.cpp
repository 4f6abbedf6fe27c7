/*
 * Registers hotkeys without a window, so Windows posts WM_HOTKEY to the queue of the thread that
 * registered them. Registering, unregistering and running the message loop therefore belong on one
 * thread. Another thread ends the loop by passing that thread's id to post_quit.
 */
#include <windows.h>

#include "platform/hotkey_registrar.h"
#include "platform/win32/utf.h"

namespace nalfor::platform {
namespace {

class Win32HotkeyRegistrar final : public HotkeyRegistrar {
 public:
  unsigned long current_thread_id() override { return ::GetCurrentThreadId(); }

  void name_current_thread(std::string_view name) override {
    // SetThreadDescription exists from Windows 10 1607 on; look it up so that
    // older systems simply go without the name.
    using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
    HMODULE kernel = ::GetModuleHandleW(L"kernel32.dll");
    if (!kernel) return;
    auto set = reinterpret_cast<SetDescription>(
        reinterpret_cast<void*>(::GetProcAddress(kernel, "SetThreadDescription")));
    if (set) set(::GetCurrentThread(), win32::widen(name).c_str());
  }

  // Success is the empty result; a value is the Windows error code of the refusal.
  std::optional<unsigned long> register_hotkey(int id, unsigned modifiers, unsigned vk) override {
    if (::RegisterHotKey(nullptr, id, modifiers, vk)) return std::nullopt;
    return static_cast<unsigned long>(::GetLastError());
  }

  void unregister_hotkey(int id) override { ::UnregisterHotKey(nullptr, id); }

  int run_message_loop(const std::function<void(unsigned message)>& on_message) override {
    MSG msg{};
    for (;;) {
      const BOOL got = ::GetMessageW(&msg, nullptr, 0, 0);
      // GetMessageW gives 0 for WM_QUIT and -1 for an error, so the result tells a normal end from
      // a failure.
      if (got <= 0) return got;
      on_message(msg.message);
      ::TranslateMessage(&msg);
      ::DispatchMessageW(&msg);
    }
  }

  bool post_quit(unsigned long thread_id) override {
    // Fails if the target thread has no message queue yet.
    return ::PostThreadMessageW(thread_id, WM_QUIT, 0, 0) != 0;
  }
};

}  // namespace

std::shared_ptr<HotkeyRegistrar> make_system_hotkey_registrar() {
  return std::make_shared<Win32HotkeyRegistrar>();
}

}  // namespace nalfor::platform
