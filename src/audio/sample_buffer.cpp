/*
 * Stores samples in chunks of 65536, located from size_ alone: the quotient gives the chunk, the
 * remainder the offset in it.
 */
#include "audio/sample_buffer.h"

#include <algorithm>

namespace nalfor::audio {

void SampleBuffer::append(std::span<const std::int16_t> samples) {
  while (!samples.empty()) {
    std::size_t used = size_ % CHUNK_SAMPLES;
    // With 65536 samples in one chunk, used is 0 and 65536 / 65536 equals the chunk count, so a
    // second chunk is added.
    if (used == 0 && size_ / CHUNK_SAMPLES == chunks_.size()) {
      // Left uninitialised: pages are touched only as samples arrive.
      chunks_.push_back(std::unique_ptr<std::int16_t[]>(new std::int16_t[CHUNK_SAMPLES]));
    }
    std::size_t n = std::min(samples.size(), CHUNK_SAMPLES - used);
    std::copy_n(samples.data(), n, chunks_[size_ / CHUNK_SAMPLES].get() + used);
    size_ += n;
    samples = samples.subspan(n);
  }
}

void SampleBuffer::clear() {
  chunks_.clear();
  // A vector's clear() keeps its capacity; this asks for the pointer table to be released too.
  chunks_.shrink_to_fit();
  size_ = 0;
}

std::vector<std::int16_t> SampleBuffer::to_vector() const {
  std::vector<std::int16_t> out;
  out.reserve(size_);
  for_each_piece([&](std::span<const std::int16_t> piece) { out.insert(out.end(), piece.begin(), piece.end()); });
  return out;
}

std::size_t SampleBuffer::allocated_bytes() const {
  return chunks_.size() * CHUNK_SAMPLES * sizeof(std::int16_t) + chunks_.capacity() * sizeof(chunks_[0]) +
         sizeof(*this);
}

}  // namespace nalfor::audio
