#pragma once
// Keys and values kept in 16-bit floats (IEEE half): narrowed once when a
// window starts, then read by every decoding step at half the bytes. The
// products widen them on the fly (F16C where the processor has it) and
// accumulate in float32.
#include <cstdint>

namespace nalfor::whisper::half {

// out[i] = x[i] in half, rounded to nearest even; beyond the half range to
// infinity, NaN to a quiet NaN.
void narrow(const float* x, std::int64_t n, std::uint16_t* out);
std::uint16_t narrow_one(float x);

// c[j] = alpha * sum_p a[p] * B[j, p] for j < n: a row against rows of B
// (stride ldb), as attention's scores against its keys.
void row_times_rows(std::int64_t n, std::int64_t k, float alpha, const float* a, const std::uint16_t* b,
                    std::int64_t ldb, float* c);
// c[j] = sum_p a[p] * B[p, j] for j < n: rows of B scaled and added, as
// attention's weights over its values.
void row_times_columns(std::int64_t n, std::int64_t k, const float* a, const std::uint16_t* b, std::int64_t ldb,
                       float* c);
// out[r, c] = B[r, c] for a block of `rows` x `cols` (B's stride ldb, out's cols).
void widen_block(const std::uint16_t* b, std::int64_t ldb, std::int64_t rows, std::int64_t cols, float* out);

}  // namespace nalfor::whisper::half
