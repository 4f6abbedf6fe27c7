#pragma once
// UTF-8 <-> UTF-16 for the Win32 calls.
#include <string>
#include <string_view>

namespace nalfor::platform::win32 {

std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view utf16);

}  // namespace nalfor::platform::win32
