#pragma once
// Target attributes of the hand-written x86 kernels. Each function carries its
// own (rather than its file a compiler flag), so that nothing compiled for
// wider instructions can stand in for a baseline copy of the same inline
// function elsewhere in the program. MSVC takes the intrinsics without them.
#if defined(__GNUC__) || defined(__clang__)
#define NALFOR_AVX2 __attribute__((target("avx2,fma")))
#define NALFOR_AVX_VNNI __attribute__((target("avx2,fma,avxvnni")))
#define NALFOR_F16C __attribute__((target("avx2,fma,f16c")))
#define NALFOR_AVX512 __attribute__((target("avx2,fma,avx512f,avx512bw,avx512vl")))
#define NALFOR_AVX512_VNNI __attribute__((target("avx2,fma,avx512f,avx512bw,avx512vl,avx512vnni")))
#else
#define NALFOR_AVX2
#define NALFOR_AVX_VNNI
#define NALFOR_F16C
#define NALFOR_AVX512
#define NALFOR_AVX512_VNNI
#endif
