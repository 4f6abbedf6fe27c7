#pragma once
// The random middle part of unique file names.
#include <string>

namespace nalfor::platform {

// Eight characters of [a-z0-9_], freshly random on every call.
std::string random_name_part();

}  // namespace nalfor::platform
