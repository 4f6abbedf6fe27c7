/*
 * Asks the kernel for the size of physical memory and the number of usable processors. Each
 * function returns an empty optional when its sources give no positive answer, so callers must
 * have a plan for that case.
 */
#include "platform/system_info.h"

#include <cerrno>
#include <sched.h>
#include <sys/sysinfo.h>
#include <unistd.h>

namespace nalfor::platform {

std::optional<std::uint64_t> total_physical_memory() {
  long pages = ::sysconf(_SC_PHYS_PAGES);
  long page_size = ::sysconf(_SC_PAGE_SIZE);
  if (pages <= 0 || page_size <= 0) return std::nullopt;
  return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size);
}

std::optional<std::uint64_t> total_physical_memory_fallback() {
  struct sysinfo info {};
  if (::sysinfo(&info) != 0 || info.totalram == 0) return std::nullopt;
  // A unit of zero is taken as one byte.
  std::uint64_t unit = info.mem_unit == 0 ? 1 : info.mem_unit;
  return static_cast<std::uint64_t>(info.totalram) * unit;
}

std::optional<unsigned> logical_processor_count() {
  // The affinity mask may be wider than cpu_set_t on very large machines: grow it.
  for (int cpus = 1024; cpus <= 1024 * 64; cpus *= 2) {
    cpu_set_t* set = CPU_ALLOC(cpus);
    if (set == nullptr) break;
    std::size_t size = CPU_ALLOC_SIZE(cpus);
    CPU_ZERO_S(size, set);
    int rc = ::sched_getaffinity(0, size, set);
    int count = rc == 0 ? CPU_COUNT_S(size, set) : 0;
    CPU_FREE(set);
    if (rc == 0) {
      if (count > 0) return static_cast<unsigned>(count);
      break;
    }
    // EINVAL means the mask is too small for the kernel, so the next round doubles it, 1024 to
    // 2048 and so on up to 65536; other errors fall back to the online count.
    if (errno != EINVAL) break;
  }
  long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  if (online <= 0) return std::nullopt;
  return static_cast<unsigned>(online);
}

}  // namespace nalfor::platform
