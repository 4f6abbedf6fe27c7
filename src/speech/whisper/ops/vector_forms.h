#pragma once
// The element-wise loops in three forms: the build's baseline instruction set,
// x86-64-v3 (AVX2, FMA) and x86-64-v4 (AVX-512). Each loop's body is an
// inline function; Forms compiles it again inside functions that carry a
// target attribute (which GCC honours on ELF and PE alike, unlike its
// target_clones), and the widest form the processor runs is picked once.
//
//   NALFOR_VECTOR_BODY void scale_body(float* x, std::int64_t n) { ... }
//   void scale(float* x, std::int64_t n) {
//     static const auto form = simd::Forms<scale_body>::chosen();
//     form(x, n);
//   }
//
// Other compilers (MSVC, Clang) build the baseline form alone.

#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__)
#define NALFOR_VECTOR_FORMS_BUILT 1
#define NALFOR_TARGET_X86_64_V3 __attribute__((target("arch=x86-64-v3")))
#define NALFOR_TARGET_X86_64_V4 __attribute__((target("arch=x86-64-v4")))
// Inlined into each form, so that it is compiled for that form's instructions.
#define NALFOR_VECTOR_BODY [[gnu::always_inline]] inline
#else
#define NALFOR_VECTOR_FORMS_BUILT 0
#define NALFOR_TARGET_X86_64_V3
#define NALFOR_TARGET_X86_64_V4
#define NALFOR_VECTOR_BODY inline
#endif

namespace nalfor::whisper::simd {

enum class Form { baseline, x86_64_v3, x86_64_v4 };

// The widest form that this build holds and this processor runs, below the
// cap of NALFOR_MAX_CPU_ISA ("avx2" and "avx-vnni": x86-64-v3 at most;
// "portable": the baseline). Decided on the first call.
Form chosen_form();

template <auto Body>
struct Forms;

template <class R, class... A, R (*Body)(A...)>
struct Forms<Body> {
  using Fn = R (*)(A...);

  NALFOR_TARGET_X86_64_V3 static R x86_64_v3(A... a) { return Body(a...); }
  NALFOR_TARGET_X86_64_V4 static R x86_64_v4(A... a) { return Body(a...); }

  static Fn of(Form form) {
    if constexpr (NALFOR_VECTOR_FORMS_BUILT) {
      if (form == Form::x86_64_v4) return &x86_64_v4;
      if (form == Form::x86_64_v3) return &x86_64_v3;
    }
    return Body;
  }
  static Fn chosen() { return of(chosen_form()); }
};

}  // namespace nalfor::whisper::simd
