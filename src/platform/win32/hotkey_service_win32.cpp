#include <windows.h>

#include <string>

#include "platform/hotkey_service.h"
#include "platform/hotkey_thread.h"
#include "platform/win32/hotkey_chord_win32.h"

namespace nalfor::platform {
namespace {

// Each registration has its own thread, so one id serves them all.
constexpr int kHotkeyId = 1;
// How often a held chord's key is looked at, waiting for its release.
constexpr UINT kReleasePollMs = 20;

// RegisterHotKey reports only presses. The release comes from polling the
// key's state (GetAsyncKeyState) on a thread timer while the chord is held: the
// poll runs only then and on this thread, where a low-level hook would see every
// key of the desktop all the time and is dropped by Windows when it is slow.
// The key stays registered meanwhile, so the foreground window never gets it.
class Win32HotkeyBody final : public HotkeyThreadBody {
 public:
  Win32HotkeyBody(const Chord& chord, HotkeyActions actions) : chord_(chord), actions_(std::move(actions)) {}

  std::optional<HotkeyRefused> register_chord() override {
    thread_id_ = ::GetCurrentThreadId();
    // The queue first: the registration belongs to it (Wine files it under no
    // queue otherwise, and can't unregister it), and PostThreadMessageW needs it.
    MSG msg;
    ::PeekMessageW(&msg, nullptr, WM_USER, WM_USER, PM_NOREMOVE);
    if (::RegisterHotKey(nullptr, kHotkeyId, win32::modifier_flags(chord_.modifiers) | MOD_NOREPEAT, chord_.key))
      return std::nullopt;
    const DWORD code = ::GetLastError();
    RefusalReason reason = RefusalReason::other;
    if (code == ERROR_HOTKEY_ALREADY_REGISTERED) reason = RefusalReason::taken;
    if (code == ERROR_REQUIRES_INTERACTIVE_WINDOWSTATION) reason = RefusalReason::no_interactive_desktop;
    return HotkeyRefused(reason, code, "RegisterHotKey failed (error " + std::to_string(code) + ")");
  }

  void run() override {
    UINT_PTR poll = 0;  // set while the chord is held
    auto released = [&] {
      ::KillTimer(nullptr, poll);
      poll = 0;
      if (actions_.release) actions_.release();
    };
    MSG msg{};
    while (::GetMessageW(&msg, nullptr, 0, 0) > 0) {
      if (msg.message == WM_HOTKEY && !poll) {
        // A WM_HOTKEY while held is an auto-repeat (Wine ignores MOD_NOREPEAT).
        poll = ::SetTimer(nullptr, 0, kReleasePollMs, nullptr);
        if (actions_.press) actions_.press();
        // Without a timer the release can't be watched: the press counts as a tap.
        if (!poll && actions_.release) actions_.release();
      } else if (msg.message == WM_TIMER && poll && msg.wParam == poll &&
                 !(::GetAsyncKeyState(static_cast<int>(chord_.key)) & 0x8000)) {
        released();
      }
      ::TranslateMessage(&msg);
      ::DispatchMessageW(&msg);
    }
    if (poll) released();  // no longer watched: counts as let go
  }

  void unregister() override { ::UnregisterHotKey(nullptr, kHotkeyId); }

  void end() override { ::PostThreadMessageW(thread_id_, WM_QUIT, 0, 0); }

 private:
  const Chord chord_;
  const HotkeyActions actions_;
  DWORD thread_id_ = 0;  // written before the answer, read after it
};

class Win32HotkeyService final : public HotkeyService {
 public:
  std::unique_ptr<HotkeyRegistration> register_hotkey(const Chord& chord, HotkeyActions actions,
                                                      std::chrono::milliseconds verdict_timeout) override {
    return start_hotkey_thread(std::make_shared<Win32HotkeyBody>(chord, std::move(actions)), verdict_timeout);
  }
};

}  // namespace

std::shared_ptr<HotkeyService> make_system_hotkey_service() { return std::make_shared<Win32HotkeyService>(); }

}  // namespace nalfor::platform
