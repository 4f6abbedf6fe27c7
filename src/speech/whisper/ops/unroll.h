#pragma once
// For the kernels' loops over a tile's rows and vectors: unrolled before
// anything else looks at them, their accumulators stay in registers (GCC
// otherwise keeps a copy of each in memory, stored on every step).
#if defined(__clang__)
#define NALFOR_UNROLL _Pragma("unroll")
#elif defined(__GNUC__)
#define NALFOR_UNROLL _Pragma("GCC unroll 16")
#else
#define NALFOR_UNROLL
#endif
