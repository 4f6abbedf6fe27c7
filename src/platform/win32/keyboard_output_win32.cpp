// Key strokes through SendInput, key state through GetAsyncKeyState, and the
// foreground window's class and integrity level.
#include <windows.h>

#include <optional>
#include <vector>

#include "platform/keyboard_output.h"
#include "platform/win32/utf.h"

namespace nalfor::platform {
namespace {

WORD virtual_key(Key key) {
  switch (key) {
    case Key::enter:
      return VK_RETURN;
    case Key::control:
      return VK_CONTROL;
    case Key::shift:
      return VK_SHIFT;
    case Key::alt:
      return VK_MENU;
    case Key::win:
      return VK_LWIN;
    case Key::insert:
      return VK_INSERT;
    case Key::v:
      // Letter keys have no VK_ constant; their code is the upper-case ASCII letter.
      return 'V';
    case Key::none:
      break;
  }
  return 0;
}

INPUT record(const KeyStroke& stroke) {
  INPUT in{};
  in.type = INPUT_KEYBOARD;
  if (stroke.key == Key::none) {
    // Text bypasses the keyboard layout: wVk stays 0 and the scan code carries one UTF-16 unit. A
    // character outside the basic plane therefore takes a stroke for each surrogate.
    in.ki.wScan = stroke.unit;
    in.ki.dwFlags = KEYEVENTF_UNICODE;
  } else {
    in.ki.wVk = virtual_key(stroke.key);
    // Insert of the navigation block, not the keypad's 0.
    if (stroke.key == Key::insert) in.ki.dwFlags = KEYEVENTF_EXTENDEDKEY;
  }
  if (stroke.up) in.ki.dwFlags |= KEYEVENTF_KEYUP;
  return in;
}

// The mandatory integrity level of a process's token (its last sub-authority).
std::optional<DWORD> integrity_level(HANDLE token) {
  // The first query only learns the buffer size, as the label is followed by a SID of variable
  // length.
  DWORD size = 0;
  ::GetTokenInformation(token, TokenIntegrityLevel, nullptr, 0, &size);
  if (size == 0) return std::nullopt;
  std::vector<BYTE> buffer(size);
  if (!::GetTokenInformation(token, TokenIntegrityLevel, buffer.data(), size, &size)) return std::nullopt;
  PSID sid = reinterpret_cast<TOKEN_MANDATORY_LABEL*>(buffer.data())->Label.Sid;
  const UCHAR count = *::GetSidSubAuthorityCount(sid);
  if (count == 0) return std::nullopt;
  // Higher means more privileged: medium is 0x2000, high is 0x3000.
  return *::GetSidSubAuthority(sid, count - 1);
}

std::optional<DWORD> own_integrity_level() {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return std::nullopt;
  std::optional<DWORD> level = integrity_level(token);
  ::CloseHandle(token);
  return level;
}

// A process whose token we may not even query runs above us.
bool runs_above_us(DWORD process_id) {
  const std::optional<DWORD> own = own_integrity_level();
  // Without our own level there is nothing to compare with, so the answer is no.
  if (!own) return false;
  HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, process_id);
  // Other errors, such as a process that has just ended, don't count as above.
  if (!process) return ::GetLastError() == ERROR_ACCESS_DENIED;
  HANDLE token = nullptr;
  bool above = false;
  if (::OpenProcessToken(process, TOKEN_QUERY, &token)) {
    const std::optional<DWORD> level = integrity_level(token);
    // Strictly greater: from medium, a high process is above and another medium one is not. An
    // unreadable level counts as not above.
    above = level && *level > *own;
    ::CloseHandle(token);
  } else {
    above = ::GetLastError() == ERROR_ACCESS_DENIED;
  }
  ::CloseHandle(process);
  return above;
}

class Win32KeyboardOutput final : public KeyboardOutput {
 public:
  std::size_t send(std::span<const KeyStroke> strokes) override {
    std::vector<INPUT> records;
    records.reserve(strokes.size());
    for (const KeyStroke& stroke : strokes) records.push_back(record(stroke));
    // One call for the whole batch keeps other input from mixing in between the strokes. The
    // result is the number of events inserted, which can be less than asked for.
    return ::SendInput(static_cast<UINT>(records.size()), records.data(), sizeof(INPUT));
  }

  bool is_down(Key key) override {
    // The top bit says the key is down now; the low bit, pressed since an earlier call, is
    // ignored.
    auto down = [](int vk) { return (::GetAsyncKeyState(vk) & 0x8000) != 0; };
    // Windows has no common code for both Windows keys, unlike VK_SHIFT or VK_CONTROL, so each
    // side is asked.
    if (key == Key::win) return down(VK_LWIN) || down(VK_RWIN);
    return down(virtual_key(key));
  }

  InputTarget target() override {
    InputTarget target;
    HWND window = ::GetForegroundWindow();
    // There may be no foreground window, for instance while focus is changing; the default target
    // is returned then.
    if (!window) return target;
    wchar_t name[256];
    const int length = ::GetClassNameW(window, name, 256);
    if (length > 0) target.window_class = win32::narrow(std::wstring_view(name, static_cast<std::size_t>(length)));
    DWORD process_id = 0;
    ::GetWindowThreadProcessId(window, &process_id);
    // Windows blocks SendInput to a process of higher integrity, and neither its result nor the
    // last error says so; this flag tells the caller. Our own process is ruled out before any
    // token is opened.
    target.elevated = process_id != 0 && process_id != ::GetCurrentProcessId() && runs_above_us(process_id);
    return target;
  }
};

}  // namespace

std::unique_ptr<KeyboardOutput> make_system_keyboard_output() { return std::make_unique<Win32KeyboardOutput>(); }

}  // namespace nalfor::platform
