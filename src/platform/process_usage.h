#pragma once
// What the process has used so far, for timing reports.
#include <cstdint>

namespace nalfor::platform {

// Peak resident memory in bytes, or 0 when the system does not say.
std::uint64_t peak_memory_bytes();

// Processor time of all the process's threads (user and kernel), in seconds.
double cpu_seconds();

// Page faults the process has taken so far (soft and hard), or 0 when the
// system does not say.
std::uint64_t page_faults();

}  // namespace nalfor::platform
