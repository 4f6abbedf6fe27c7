#include "speech/whisper/ops/vector_forms.h"

#include "speech/whisper/ops/cpu_features.h"

namespace nalfor::whisper::simd {

namespace {

// The processor's level, with the operating system saving the wide registers
// (the compiler's run-time library checks XCR0 as well as CPUID).
Form detected_form() {
#if NALFOR_VECTOR_FORMS_BUILT
  __builtin_cpu_init();
  if (__builtin_cpu_supports("x86-64-v4")) return Form::x86_64_v4;
  if (__builtin_cpu_supports("x86-64-v3")) return Form::x86_64_v3;
#endif
  return Form::baseline;
}

}  // namespace

Form chosen_form() {
  static const Form form = [] {
    const Form detected = detected_form();
    switch (cpu::max_isa()) {
      case cpu::Isa::portable:
        return Form::baseline;
      case cpu::Isa::avx2:
      case cpu::Isa::avx_vnni:
        return detected == Form::x86_64_v4 ? Form::x86_64_v3 : detected;
      case cpu::Isa::all:
        break;
    }
    return detected;
  }();
  return form;
}

}  // namespace nalfor::whisper::simd
