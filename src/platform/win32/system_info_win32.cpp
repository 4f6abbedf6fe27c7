#include "platform/system_info.h"

#include <windows.h>

#include <cstddef>

namespace nalfor::platform {

// The query relies on the structure's published layout: two 32-bit fields, then
// seven 64-bit ones, 64 bytes in all.
static_assert(sizeof(MEMORYSTATUSEX) == 64, "MEMORYSTATUSEX layout");
static_assert(offsetof(MEMORYSTATUSEX, dwMemoryLoad) == 4, "MEMORYSTATUSEX layout");
static_assert(offsetof(MEMORYSTATUSEX, ullTotalPhys) == 8, "MEMORYSTATUSEX layout");
static_assert(offsetof(MEMORYSTATUSEX, ullAvailExtendedVirtual) == 56, "MEMORYSTATUSEX layout");

std::optional<std::uint64_t> total_physical_memory() {
  MEMORYSTATUSEX status{};
  status.dwLength = sizeof(status);
  if (GlobalMemoryStatusEx(&status) == 0) return std::nullopt;
  return static_cast<std::uint64_t>(status.ullTotalPhys);
}

std::optional<std::uint64_t> total_physical_memory_fallback() {
  // The firmware's account of the installed memory, in KiB.
  ULONGLONG kib = 0;
  if (GetPhysicallyInstalledSystemMemory(&kib) == 0 || kib == 0) return std::nullopt;
  return static_cast<std::uint64_t>(kib) * 1024u;
}

std::optional<unsigned> logical_processor_count() {
  DWORD count = GetActiveProcessorCount(ALL_PROCESSOR_GROUPS);
  if (count == 0) return std::nullopt;
  return static_cast<unsigned>(count);
}

}  // namespace nalfor::platform
