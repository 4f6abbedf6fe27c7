#pragma once
// Approximate download sizes of the canonical models, for progress display.
#include <array>
#include <string_view>
#include <utility>

namespace nalfor::speech {

// Canonical model name -> whole MB.
inline constexpr std::array<std::pair<std::string_view, int>, 12> APPROX_SIZE_MB{{
    {"tiny", 75},
    {"tiny.en", 75},
    {"base", 145},
    {"base.en", 145},
    {"small", 485},
    {"small.en", 485},
    {"medium", 1530},
    {"medium.en", 1530},
    {"large-v1", 3090},
    {"large-v2", 3090},
    {"large-v3", 3090},
    {"large-v3-turbo", 1620},
}};

// The size of a canonical model in MB; 0 (nothing to show) for any other name.
int approx_size_mb(std::string_view canonical_name);

}  // namespace nalfor::speech
