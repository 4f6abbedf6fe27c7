/*
 * Turns Windows error codes, colour strings and DPI values into forms the shell code can use
 * directly. The functions are independent, and each has a fallback result instead of reporting a
 * failure.
 */
#include "platform/win32/shell_common.h"

#include <windows.h>

#include <cstdlib>

#include "platform/win32/utf.h"

namespace nalfor::platform::win32 {

std::string system_error_text(unsigned long code) {
  wchar_t* buffer = nullptr;
  const DWORD length =
      FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                     nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::wstring text;
  if (length != 0 && buffer != nullptr) text.assign(buffer, length);
  // FormatMessageW allocated this buffer, so it is freed here once the text is copied.
  if (buffer != nullptr) LocalFree(buffer);
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ')) text.pop_back();
  if (text.empty()) return "error " + std::to_string(code);
  return narrow(text);
}

unsigned long colour_ref(const std::string& hex) {
  if (hex.size() != 7 || hex[0] != '#') return RGB(0, 0, 0);
  // "#ff8000" parses to 0xff8000, which splits into red 255, green 128 and blue 0; RGB then stores
  // red in the lowest byte.
  const unsigned long value = std::strtoul(hex.c_str() + 1, nullptr, 16);
  return RGB((value >> 16) & 0xff, (value >> 8) & 0xff, value & 0xff);
}

double dpi_scale(void* window) {
  using GetDpiForWindowFn = UINT(WINAPI*)(HWND);
  // Looked up once and kept; where it is missing, the screen's DPI below is used. 120 DPI gives
  // 1.25.
  static const auto get_dpi_for_window = reinterpret_cast<GetDpiForWindowFn>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"user32.dll"), "GetDpiForWindow")));
  UINT dpi = 0;
  if (window != nullptr && get_dpi_for_window != nullptr) dpi = get_dpi_for_window(static_cast<HWND>(window));
  if (dpi == 0) {
    HDC screen = GetDC(nullptr);
    if (screen != nullptr) {
      dpi = static_cast<UINT>(GetDeviceCaps(screen, LOGPIXELSX));
      ReleaseDC(nullptr, screen);
    }
  }
  return dpi == 0 ? 1.0 : dpi / 96.0;
}

}  // namespace nalfor::platform::win32
