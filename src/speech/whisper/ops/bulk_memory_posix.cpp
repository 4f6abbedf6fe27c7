#include <sys/mman.h>

#include <cstdint>

#include "speech/whisper/ops/bulk_memory.h"

namespace nalfor::whisper::bulk {

namespace {
constexpr std::size_t PAGE = 4096;
constexpr std::size_t HUGE_PAGE = std::size_t{2} << 20;
std::size_t whole_pages(std::size_t bytes) { return (bytes + PAGE - 1) & ~(PAGE - 1); }
}  // namespace

void* allocate_pages(std::size_t bytes) {
  const std::size_t length = whole_pages(bytes);
  // Map a 2 MiB page more than needed, keep the aligned part, and ask for
  // transparent huge pages on it; the tail past the last whole huge page
  // stays in small pages.
  const std::size_t span = length + HUGE_PAGE;
  void* raw = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) throw std::bad_alloc();
  const auto start = reinterpret_cast<std::uintptr_t>(raw);
  const std::uintptr_t aligned = (start + HUGE_PAGE - 1) & ~std::uintptr_t{HUGE_PAGE - 1};
  if (aligned > start) munmap(raw, aligned - start);
  const std::uintptr_t end = aligned + length;
  if (start + span > end) munmap(reinterpret_cast<void*>(end), start + span - end);
  void* p = reinterpret_cast<void*>(aligned);
#ifdef MADV_HUGEPAGE
  madvise(p, length, MADV_HUGEPAGE);  // a hint: without it the memory is still good
#endif
  return p;
}

void release_pages(void* p, std::size_t bytes) noexcept { munmap(p, whole_pages(bytes)); }

}  // namespace nalfor::whisper::bulk
