#pragma once
// The process's peak resident memory, for timing reports.
#include <cstdint>

namespace nalfor::cli {

// Bytes, or 0 when the system does not say.
std::uint64_t peak_memory_bytes();

}  // namespace nalfor::cli
