/*
 * Asks Windows for the current process's peak working set, which is already in bytes.
 */
#include <windows.h>
#include <psapi.h>

#include "cli/peak_memory.h"

namespace nalfor::cli {

std::uint64_t peak_memory_bytes() {
  PROCESS_MEMORY_COUNTERS pmc{};
  pmc.cb = sizeof pmc;
  if (!GetProcessMemoryInfo(GetCurrentProcess(), &pmc, sizeof pmc)) return 0;
  return pmc.PeakWorkingSetSize;
}

}  // namespace nalfor::cli
