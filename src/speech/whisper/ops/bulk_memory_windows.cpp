#include <windows.h>

#include "speech/whisper/ops/bulk_memory.h"

namespace nalfor::whisper::bulk {

// Windows has no transparent large pages (they need a privilege users lack),
// so big buffers are plain committed memory of their own.
void* allocate_pages(std::size_t bytes) {
  void* p = VirtualAlloc(nullptr, bytes, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
  if (!p) throw std::bad_alloc();
  return p;
}

void release_pages(void* p, std::size_t) noexcept { VirtualFree(p, 0, MEM_RELEASE); }

}  // namespace nalfor::whisper::bulk
