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

// Keys packed for the scores of a few queries: each head's keys in blocks of
// KEY_BLOCK, every block [head_dim][KEY_BLOCK] (a key's values down a column),
// so that a block's scores build up in registers with no sums across lanes.
// The last block is padded with zeros.
inline constexpr std::int64_t KEY_BLOCK = 64;
std::int64_t packed_keys_size(std::int64_t keys, int heads, int head_dim);
// From float keys [keys, heads * head_dim] (stride ldk), the heads in
// [first_head, end_head).
void pack_keys(const float* k, std::int64_t ldk, std::int64_t keys, int head_dim, int first_head, int end_head,
               std::uint16_t* packed);
// One head's packed keys (`head_keys`) widened back to rows [keys, head_dim]
// (stride ldo).
void unpack_keys(const std::uint16_t* head_keys, std::int64_t keys, int head_dim, float* out, std::int64_t ldo);
// The first head's packed keys are at `packed`; head h's at packed + h * this.
std::int64_t packed_head_size(std::int64_t keys, int head_dim);

// Values packed for the same steps: each head's [keys, head_dim] on its own,
// so that a head's weighted sum streams one stretch of memory rather than a
// slice of every row. Head h's values are at packed + h * keys * head_dim.
std::int64_t packed_values_size(std::int64_t keys, int heads, int head_dim);
// From float values [keys, heads * head_dim] (stride ldv), the heads in
// [first_head, end_head).
void pack_values(const float* v, std::int64_t ldv, std::int64_t keys, int head_dim, int first_head, int end_head,
                 std::uint16_t* packed);

// scores[j] = alpha * sum_d q[d] * K[j, d] for j < keys, K one head's packed keys.
void packed_scores(std::int64_t keys, int head_dim, float alpha, const float* q, const std::uint16_t* head_keys,
                   float* scores);
// c[j] = sum_p a[p] * B[p, j] for j < n: rows of B scaled and added, as
// attention's weights over its values.
void row_times_columns(std::int64_t n, std::int64_t k, const float* a, const std::uint16_t* b, std::int64_t ldb,
                       float* c);

}  // namespace nalfor::whisper::half
