#pragma once
// What the processor running the engine offers, for kernels chosen at run time.

namespace nalfor::whisper::cpu {

// AVX2 and FMA, with the operating system saving the wide registers.
bool has_avx2_fma();
// AVX-VNNI (the 256-bit integer dot products), on top of AVX2 and FMA.
bool has_avx_vnni();

}  // namespace nalfor::whisper::cpu
