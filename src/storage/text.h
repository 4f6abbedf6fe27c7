#pragma once
// Small text helpers for UTF-8 strings.
#include <string>
#include <string_view>

namespace nalfor::text {

// Removes leading and trailing white space, Unicode white space included
// (no-break and ideographic spaces, line and paragraph separators).
std::string_view trim(std::string_view text);

// Lower-cases the ASCII letters and leaves every other byte as it is.
std::string ascii_lower(std::string_view text);

}  // namespace nalfor::text
