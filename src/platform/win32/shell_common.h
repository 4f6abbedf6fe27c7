#pragma once
// Small helpers shared by the desktop-shell facilities of the Windows build.
#include <string>

namespace nalfor::platform::win32 {

// The system's text for a Win32 error code, without the trailing line end;
// "error {code}" when the system has none.
std::string system_error_text(unsigned long code);

// "#rrggbb" to a COLORREF; black for anything else.
unsigned long colour_ref(const std::string& hex);

// The scale from 96-DPI units to the pixels of the screen (or of window, when given).
double dpi_scale(void* window = nullptr);

}  // namespace nalfor::platform::win32
