/*
 * Finds out at run time which vector instruction sets the kernels may use, combining what the
 * processor reports with the cap from the environment. The has_ functions build on each other: the
 * AVX2 and FMA answer gates the others, and AVX-512 gates its VNNI form. Each answer is worked out
 * on the first call and kept in a function-local static, so callers may ask in any order and from
 * several threads.
 */
#include "speech/whisper/ops/cpu_features.h"

#include <cstdlib>
#include <string_view>

#if defined(_MSC_VER) && !defined(__clang__) && defined(_M_X64)
#include <immintrin.h>
#include <intrin.h>
#elif (defined(__GNUC__) || defined(__clang__)) && defined(__x86_64__)
#include <cpuid.h>
#endif

namespace nalfor::whisper::cpu {

namespace {

bool detect_avx2_fma() {
#if (defined(__GNUC__) || defined(__clang__)) && (defined(__x86_64__) || defined(__i386__))
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
#elif defined(_MSC_VER) && defined(_M_X64)
  int r[4];
  __cpuid(r, 1);
  const bool fma = (r[2] & (1 << 12)) != 0, osxsave = (r[2] & (1 << 27)) != 0, avx = (r[2] & (1 << 28)) != 0;
  // The OSXSAVE bit has to be tested before _xgetbv, which faults without it. Mask 0x6 asks for
  // both the SSE and AVX register state.
  if (!fma || !osxsave || !avx || (_xgetbv(0) & 0x6) != 0x6) return false;
  __cpuidex(r, 7, 0);
  return (r[1] & (1 << 5)) != 0;
#else
  return false;
#endif
}

// CPUID leaf 1, ECX bit 29.
bool detect_f16c() {
  if (!has_avx2_fma()) return false;
#if (defined(__GNUC__) || defined(__clang__)) && defined(__x86_64__)
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
  return (c & (1u << 29)) != 0;
#elif defined(_MSC_VER) && defined(_M_X64)
  int r[4];
  __cpuid(r, 1);
  return (r[2] & (1 << 29)) != 0;
#else
  return false;
#endif
}

// CPUID leaf 7, sub-leaf 1, EAX bit 4 (the compiler's own test misses it in
// older versions).
bool detect_avx_vnni() {
  if (!has_avx2_fma()) return false;
#if (defined(__GNUC__) || defined(__clang__)) && defined(__x86_64__)
  unsigned a = 0, b = 0, c = 0, d = 0;
  // The call returns 0 when the processor has no leaf 7, which counts as unsupported.
  if (!__get_cpuid_count(7, 1, &a, &b, &c, &d)) return false;
  return (a & (1u << 4)) != 0;
#elif defined(_MSC_VER) && defined(_M_X64)
  int r[4];
  __cpuidex(r, 7, 1);
  return (r[0] & (1 << 4)) != 0;
#else
  return false;
#endif
}

// The compilers' own tests include the operating system's support (XCR0).
bool detect_avx512() {
  if (!has_avx2_fma()) return false;
#if (defined(__GNUC__) || defined(__clang__)) && defined(__x86_64__)
  return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vl");
#elif defined(_MSC_VER) && defined(_M_X64)
  // XCR0: SSE, AVX, the mask registers and both halves of the 512-bit ones.
  if ((_xgetbv(0) & 0xe6) != 0xe6) return false;
  int r[4];
  __cpuidex(r, 7, 0);
  const unsigned ebx = static_cast<unsigned>(r[1]);
  return (ebx & (1u << 16)) != 0 && (ebx & (1u << 30)) != 0 && (ebx & (1u << 31)) != 0;
#else
  return false;
#endif
}

bool detect_avx512_vnni() {
  if (!has_avx512()) return false;
#if (defined(__GNUC__) || defined(__clang__)) && defined(__x86_64__)
  return __builtin_cpu_supports("avx512vnni");
#elif defined(_MSC_VER) && defined(_M_X64)
  int r[4];
  __cpuidex(r, 7, 0);
  return (r[2] & (1 << 11)) != 0;
#else
  return false;
#endif
}

}  // namespace

Isa max_isa() {
  // The variable is read once, so later changes to it have no effect. Unset or unrecognised values
  // mean no cap.
  static const Isa isa = [] {
    const char* v = std::getenv("NALFOR_MAX_CPU_ISA");
    const std::string_view cap = v ? v : "";
    if (cap == "portable") return Isa::portable;
    if (cap == "avx2") return Isa::avx2;
    if (cap == "avx-vnni") return Isa::avx_vnni;
    return Isa::all;
  }();
  return isa;
}

bool has_avx_vnni() {
  // Relies on the order of the Isa enumerators: a cap of avx2 compares below avx_vnni and gives
  // false, while all passes on to detection.
  static const bool yes = max_isa() >= Isa::avx_vnni && detect_avx_vnni();
  return yes;
}

bool has_avx512() {
  static const bool yes = max_isa() == Isa::all && detect_avx512();
  return yes;
}

bool has_avx512_vnni() {
  static const bool yes = max_isa() == Isa::all && detect_avx512_vnni();
  return yes;
}

bool has_f16c() {
  // No cap test is needed here: detect_f16c asks has_avx2_fma first, so "portable" turns F16C off
  // and "avx2" leaves it available.
  static const bool yes = detect_f16c();
  return yes;
}

bool has_avx2_fma() {
  static const bool yes = max_isa() != Isa::portable && detect_avx2_fma();
  return yes;
}

}  // namespace nalfor::whisper::cpu
