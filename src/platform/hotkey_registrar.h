#pragma once
// System-wide shortcuts registered for a thread's message queue:
// RegisterHotKey / UnregisterHotKey with no window, the thread's GetMessageW
// loop and PostThreadMessageW. Every call except post_quit acts on the calling
// thread, as the Win32 functions do.
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

namespace nalfor::platform {

class HotkeyRegistrar {
 public:
  virtual ~HotkeyRegistrar() = default;

  // GetCurrentThreadId.
  virtual unsigned long current_thread_id() = 0;
  // Gives the calling thread a name that debuggers show.
  virtual void name_current_thread(std::string_view name) = 0;

  // RegisterHotKey(NULL, id, modifiers, vk) for the calling thread. Nothing on
  // success, otherwise GetLastError read right after the call.
  virtual std::optional<unsigned long> register_hotkey(int id, unsigned modifiers, unsigned vk) = 0;
  // UnregisterHotKey(NULL, id) for the calling thread.
  virtual void unregister_hotkey(int id) = 0;

  // The calling thread's loop: while GetMessageW(any window, no filter) > 0,
  // calls on_message with the message number, then TranslateMessage and
  // DispatchMessageW. Returns GetMessageW's final answer: 0 after WM_QUIT,
  // -1 on an error. A failure thrown by on_message ends the loop and propagates.
  virtual int run_message_loop(const std::function<void(unsigned message)>& on_message) = 0;

  // PostThreadMessageW(thread_id, WM_QUIT, 0, 0).
  virtual bool post_quit(unsigned long thread_id) = 0;
};

std::shared_ptr<HotkeyRegistrar> make_system_hotkey_registrar();

}  // namespace nalfor::platform
