#pragma once
// A decoding step reads every weight row once, a tile of C rows side by side,
// so it is bound by how fast memory streams in. The processor's own
// prefetchers stop at each 4 KiB page, and with small pages (all the Windows
// build has) they restart too often to keep up: the kernels ask for the
// rows of the tile after next themselves, at the offset they are reading now.
// x86-64 only: included by the kernels for its vector extensions.
#include <immintrin.h>

#include <cstdint>

namespace nalfor::whisper::gemm {

template <int C>
inline void prefetch_rows_ahead(const std::int8_t* b, std::int64_t ldb, std::int64_t offset) {
  for (int j = 0; j < C; ++j) _mm_prefetch(reinterpret_cast<const char*>(b + (2 * C + j) * ldb + offset), _MM_HINT_T0);
}

}  // namespace nalfor::whisper::gemm
