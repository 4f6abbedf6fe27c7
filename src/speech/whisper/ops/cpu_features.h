#pragma once
// What the processor running the engine offers, for kernels chosen at run time.

namespace nalfor::whisper::cpu {

// AVX2 and FMA, with the operating system saving the wide registers.
bool has_avx2_fma();

}  // namespace nalfor::whisper::cpu
