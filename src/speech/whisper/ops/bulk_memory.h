#pragma once
// Memory for the engine's big buffers: weight matrices, activations, score
// and scratch blocks. Large requests get memory of their own from the system,
// aligned for 2 MiB pages where it offers them transparently (Linux), so that
// the first touch of a few hundred megabytes costs a few hundred page faults,
// not a hundred thousand. Vectors sized through the allocator are not zeroed:
// each of these buffers is written before it is read.
#include <cstddef>
#include <memory>
#include <new>
#include <utility>
#include <vector>

namespace nalfor::whisper {

namespace bulk {
// Requests from this size on go to the system; smaller ones to operator new.
inline constexpr std::size_t LARGE_BYTES = std::size_t{1} << 21;
// Whole pages from the system (never null; throws std::bad_alloc), released
// with the same byte count.
void* allocate_pages(std::size_t bytes);
void release_pages(void* p, std::size_t bytes) noexcept;
}  // namespace bulk

template <class T>
struct BulkAllocator {
  using value_type = T;
  BulkAllocator() = default;
  template <class U>
  BulkAllocator(const BulkAllocator<U>&) noexcept {}

  T* allocate(std::size_t n) {
    const std::size_t bytes = n * sizeof(T);
    if (bytes >= bulk::LARGE_BYTES) return static_cast<T*>(bulk::allocate_pages(bytes));
    return std::allocator<T>().allocate(n);
  }
  void deallocate(T* p, std::size_t n) noexcept {
    const std::size_t bytes = n * sizeof(T);
    if (bytes >= bulk::LARGE_BYTES) return bulk::release_pages(p, bytes);
    std::allocator<T>().deallocate(p, n);
  }
  // Default-initialised, i.e. left as they are, when sized without a value.
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
  template <class U>
  bool operator==(const BulkAllocator<U>&) const noexcept {
    return true;
  }
};

template <class T>
using BulkVector = std::vector<T, BulkAllocator<T>>;

}  // namespace nalfor::whisper
