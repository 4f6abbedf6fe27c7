#pragma once
// The samples of one recording, appended block by block. Stored in fixed-size
// chunks so that a long recording costs its samples' bytes and little more:
// no doubling of a contiguous array, no per-block allocation.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

namespace nalfor::audio {

class SampleBuffer {
 public:
  static constexpr std::size_t CHUNK_SAMPLES = std::size_t{1} << 16;  // 128 KiB, about 4 s at 16 kHz

  SampleBuffer() = default;
  SampleBuffer(SampleBuffer&& other) noexcept { swap(other); }
  SampleBuffer& operator=(SampleBuffer&& other) noexcept {
    SampleBuffer moved(std::move(other));
    swap(moved);
    return *this;
  }
  void swap(SampleBuffer& other) noexcept {
    chunks_.swap(other.chunks_);
    std::swap(size_, other.size_);
  }

  void append(std::span<const std::int16_t> samples);
  void clear();
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  // The stored samples in order, as consecutive pieces.
  template <typename Visit>
  void for_each_piece(Visit visit) const {
    std::size_t left = size_;
    for (const auto& chunk : chunks_) {
      std::size_t n = left < CHUNK_SAMPLES ? left : CHUNK_SAMPLES;
      if (n == 0) break;
      visit(std::span<const std::int16_t>(chunk.get(), n));
      left -= n;
    }
  }

  std::vector<std::int16_t> to_vector() const;

  // Bytes held, chunk storage and bookkeeping together.
  std::size_t allocated_bytes() const;

 private:
  std::vector<std::unique_ptr<std::int16_t[]>> chunks_;
  std::size_t size_ = 0;
};

}  // namespace nalfor::audio
