#pragma once
// What the processor running the engine offers, for kernels chosen at run time.

namespace nalfor::whisper::cpu {

// The instruction sets the engine may use. NALFOR_MAX_CPU_ISA ("portable",
// "avx2" or "avx-vnni") caps them below what the processor has, so that one
// machine runs the code paths of an older one (the tests do, for the
// AVX2-only kind): "avx-vnni" is AVX2 with the 256-bit dot products and no
// AVX-512, as recent laptop and desktop processors have.
enum class Isa { portable, avx2, avx_vnni, all };
Isa max_isa();

// AVX2 and FMA, with the operating system saving the wide registers.
bool has_avx2_fma();
// F16C (conversions between half and single floats), on top of AVX2 and FMA.
bool has_f16c();
// AVX-VNNI (the 256-bit integer dot products), on top of AVX2 and FMA.
bool has_avx_vnni();
// AVX-512 F, BW and VL on top of AVX2 and FMA, with the operating system
// saving the 512-bit and mask registers.
bool has_avx512();
// AVX-512 VNNI (the 512-bit integer dot products), on top of that.
bool has_avx512_vnni();

}  // namespace nalfor::whisper::cpu
