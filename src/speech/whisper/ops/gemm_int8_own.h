#pragma once
// Our own int8 products, exact on every processor: AVX-512 VNNI's or
// AVX-VNNI's u8 x s8 dot products where the processor has them, the AVX2 kernel (which widens to 16
// bits before multiplying, so nothing saturates) where it has AVX2, plain loops
// elsewhere. Both backends use them wherever their own product isn't exact.
#include <cstdint>

namespace nalfor::whisper::gemm::own {

// Whether gemm_s8_serial takes A shifted to unsigned, as gemm.h describes.
bool unsigned_activations();

void gemm_s8_serial(std::int64_t m, std::int64_t n, std::int64_t k, const std::int8_t* a, std::int64_t lda,
                    const std::int8_t* b, std::int64_t ldb, const std::int32_t* col_offset, std::int32_t* c,
                    std::int64_t ldc);

// "avx512+vnni", "avx2+vnni", "avx2" or "portable", for the timing report.
const char* name();

}  // namespace nalfor::whisper::gemm::own
