#pragma once
// The program version. Also read by the resource compiler for the executable's
// version resource, hence the plain macros.
#define NALFOR_VERSION_MAJOR 2
#define NALFOR_VERSION_MINOR 72
#define NALFOR_VERSION_TEXT "2.72"
#define NALFOR_VERSION_FULL_TEXT "2.72.0.0"

#ifndef RC_INVOKED
#include <string_view>

namespace nalfor::core {
inline constexpr std::string_view VERSION = NALFOR_VERSION_TEXT;
}  // namespace nalfor::core
#endif
