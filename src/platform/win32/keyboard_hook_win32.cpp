#include <windows.h>

#include <bitset>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>

#include "platform/keyboard_hook.h"
#include "platform/win32/hotkey_chord_win32.h"

namespace nalfor::platform {
namespace {

// Posted by the hook procedure to its own thread: the actions run from the
// message loop, never inside the hook, because Windows drops slow hooks.
constexpr UINT kPressMessage = WM_APP + 0x4B;
constexpr UINT kReleaseMessage = WM_APP + 0x4C;

class Win32KeyboardHook final : public KeyboardHook {
 public:
  Win32KeyboardHook(const Chord& chord, HotkeyActions actions)
      : modifiers_(win32::modifier_flags(chord.modifiers)), vk_(chord.key & 0xFF), actions_(std::move(actions)) {}
  ~Win32KeyboardHook() override { stop(); }

  void start() override {
    if (thread_.joinable()) return;
    std::promise<std::string> verdict;  // empty: the hook is installed
    auto answer = verdict.get_future();
    thread_ = std::thread([this, &verdict] { run(verdict); });
    const std::string error = answer.get();
    if (!error.empty()) {
      thread_.join();
      throw std::runtime_error(error);
    }
  }

  void stop() override {
    if (!thread_.joinable()) return;
    ::PostThreadMessageW(thread_id_, WM_QUIT, 0, 0);
    thread_.join();
  }

 private:
  void run(std::promise<std::string>& verdict) {
    thread_id_ = ::GetCurrentThreadId();
    MSG msg{};
    ::PeekMessageW(&msg, nullptr, WM_USER, WM_USER, PM_NOREMOVE);  // creates the queue
    current_ = this;
    HHOOK hook = ::SetWindowsHookExW(WH_KEYBOARD_LL, &Win32KeyboardHook::procedure, ::GetModuleHandleW(nullptr), 0);
    if (!hook) {
      const DWORD code = ::GetLastError();
      current_ = nullptr;
      verdict.set_value("SetWindowsHookExW failed (error " + std::to_string(code) + ")");
      return;
    }
    verdict.set_value({});  // the promise's owner may return from here on
    while (::GetMessageW(&msg, nullptr, 0, 0) > 0) {
      if (msg.message == kPressMessage || msg.message == kReleaseMessage) {
        const auto& action = msg.message == kPressMessage ? actions_.press : actions_.release;
        try {
          if (action) action();
        } catch (...) {
          // The action reports its own failures; the listener goes on.
        }
      }
      ::TranslateMessage(&msg);
      ::DispatchMessageW(&msg);
    }
    ::UnhookWindowsHookEx(hook);
    current_ = nullptr;
    if (matched_ && actions_.release) {
      // No longer watched: a chord still held counts as let go.
      try {
        actions_.release();
      } catch (...) {
      }
    }
  }

  unsigned held_modifiers() const {
    auto any = [this](std::initializer_list<int> keys) {
      for (int k : keys)
        if (down_[static_cast<std::size_t>(k)]) return true;
      return false;
    };
    unsigned mask = 0;
    if (any({VK_MENU, VK_LMENU, VK_RMENU})) mask |= MOD_ALT;
    if (any({VK_CONTROL, VK_LCONTROL, VK_RCONTROL})) mask |= MOD_CONTROL;
    if (any({VK_SHIFT, VK_LSHIFT, VK_RSHIFT})) mask |= MOD_SHIFT;
    if (any({VK_LWIN, VK_RWIN})) mask |= MOD_WIN;
    return mask;
  }

  // Only notes key states and matches; never suppresses the key.
  void on_key(WPARAM kind, const KBDLLHOOKSTRUCT& key) {
    const std::size_t vk = key.vkCode & 0xFF;
    const bool pressed = kind == WM_KEYDOWN || kind == WM_SYSKEYDOWN;
    const bool released = kind == WM_KEYUP || kind == WM_SYSKEYUP;
    if (pressed) {
      const bool repeat = down_[vk];
      down_[vk] = true;
      if (vk == vk_ && !repeat && held_modifiers() == modifiers_) {
        matched_ = true;
        ::PostThreadMessageW(thread_id_, kPressMessage, 0, 0);
      }
    } else if (released) {
      down_[vk] = false;
      if (vk == vk_ && matched_) {
        matched_ = false;
        ::PostThreadMessageW(thread_id_, kReleaseMessage, 0, 0);
      }
    }
  }

  static LRESULT CALLBACK procedure(int code, WPARAM kind, LPARAM data) {
    if (code == HC_ACTION && current_ && data) current_->on_key(kind, *reinterpret_cast<const KBDLLHOOKSTRUCT*>(data));
    return ::CallNextHookEx(nullptr, code, kind, data);
  }

  // A low-level hook runs on the thread that installed it.
  static thread_local Win32KeyboardHook* current_;

  const unsigned modifiers_;
  const unsigned vk_;
  const HotkeyActions actions_;
  std::thread thread_;
  DWORD thread_id_ = 0;
  std::bitset<256> down_;
  bool matched_ = false;  // the chord's key is down after a press that counted
};

thread_local Win32KeyboardHook* Win32KeyboardHook::current_ = nullptr;

class Win32KeyboardHookFacility final : public KeyboardHookFacility {
 public:
  bool available() const override { return true; }
  std::unique_ptr<KeyboardHook> create(const Chord& chord, HotkeyActions actions) override {
    return std::make_unique<Win32KeyboardHook>(chord, std::move(actions));
  }
};

}  // namespace

std::shared_ptr<KeyboardHookFacility> make_system_keyboard_hook() {
  return std::make_shared<Win32KeyboardHookFacility>();
}

}  // namespace nalfor::platform
