#pragma once
// What the machine offers: total physical memory and logical processors.
// Each query answers nothing when the system can't tell.
#include <cstdint>
#include <optional>

namespace nalfor::platform {

// Total physical memory in bytes from the system's main memory query.
std::optional<std::uint64_t> total_physical_memory();

// The same from a second, independent source; used when the first one fails.
std::optional<std::uint64_t> total_physical_memory_fallback();

// The processors this process may run on where the system reports that set,
// otherwise the machine's logical processors (across all processor groups).
std::optional<unsigned> logical_processor_count();

}  // namespace nalfor::platform
