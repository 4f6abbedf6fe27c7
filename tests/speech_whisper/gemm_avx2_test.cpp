// The AVX2 kernels of builds without oneDNN, checked directly (whatever the
// build's backend) on shapes that leave remainders in every blocking.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "speech/whisper/ops/cpu_features.h"
#include "speech/whisper/ops/gemm_avx2.h"
#include "test_support.h"

namespace nalfor::whisper {
namespace {

// Both tests draw random matrices from fixed seeds, compute a reference result, run a kernel on
// the same inputs and compare. Float products are compared with a double-precision sum within a
// tolerance that grows with k, int8 products with a reference that must match exactly. Each test
// first asks this gate, which needs the kernels compiled in and a CPU with AVX2 and FMA; otherwise
// it skips. The unsigned VNNI kernel has a further CPU check of its own inside the int8 test.
bool have_avx2() { return gemm::avx2::built() && cpu::has_avx2_fma(); }

struct Shape {
  std::int64_t m, n, k;
};

TEST(Avx2Gemm, FloatMatchesANaiveProductForEveryLayoutAndBlocking) {
  if (!have_avx2()) GTEST_SKIP() << "no AVX2 and FMA here";
  std::mt19937 rng(7);
  std::normal_distribution<float> nd;
  // k beyond one depth block (256), n beyond one column block (768), m and n
  // off the 6 x 16 tile, and the few rows of decoding (one token, five beams).
  for (Shape s : {Shape{1, 1, 1}, Shape{1, 1500, 64}, Shape{5, 70, 300}, Shape{7, 17, 3}, Shape{13, 801, 300},
                  Shape{64, 64, 600}}) {
    for (bool ta : {false, true}) {
      for (bool tb : {false, true}) {
        for (float beta : {0.0f, 1.0f, -0.5f}) {
          SCOPED_TRACE(testing::Message()
                       << s.m << "x" << s.n << "x" << s.k << " ta " << ta << " tb " << tb << " beta " << beta);
          // Padded leading dimensions, as attention's per-head slices have.
          const std::int64_t lda = (ta ? s.m : s.k) + 3, ldb = (tb ? s.k : s.n) + 5, ldc = s.n + 2;
          // A leading dimension is the stride between stored rows, and transposing swaps which
          // side is stored as rows. For 5x70x300 with ta set, lda is 5 + 3 = 8 and A holds 300 * 8
          // floats.
          std::vector<float> a((ta ? s.k : s.m) * lda), b((tb ? s.n : s.k) * ldb), c(s.m * ldc);
          for (auto& x : a) x = nd(rng);
          for (auto& x : b) x = nd(rng);
          for (auto& x : c) x = beta == 0.0f ? std::nanf("") : nd(rng);  // beta 0 must not read C
          // Copied before the kernel overwrites C, so want also keeps the original padding
          // columns.
          std::vector<float> want = c;
          for (std::int64_t i = 0; i < s.m; ++i) {
            for (std::int64_t j = 0; j < s.n; ++j) {
              double acc = 0.0;
              for (std::int64_t p = 0; p < s.k; ++p) {
                acc +=
                    static_cast<double>(ta ? a[p * lda + i] : a[i * lda + p]) * (tb ? b[j * ldb + p] : b[p * ldb + j]);
              }
              // C is left out when beta is 0 because 0 times its NaN fill would still be NaN.
              want[i * ldc + j] = static_cast<float>(0.75 * acc + (beta == 0.0f ? 0.0 : beta * c[i * ldc + j]));
            }
          }
          gemm::avx2::sgemm_serial(ta, tb, s.m, s.n, s.k, 0.75f, a.data(), lda, b.data(), ldb, beta, c.data(), ldc);
          for (std::int64_t i = 0; i < s.m; ++i) {
            for (std::int64_t j = 0; j < s.n; ++j) {
              ASSERT_NEAR(c[i * ldc + j], want[i * ldc + j], 1e-3 * std::sqrt(static_cast<double>(s.k)) + 1e-5)
                  << i << "," << j;
            }
            // Padding past column n must stay untouched. At beta 0 it holds NaN, which never
            // equals itself, so the check is skipped.
            for (std::int64_t j = s.n; j < ldc && beta != 0.0f; ++j) ASSERT_EQ(c[i * ldc + j], want[i * ldc + j]);
          }
        }
      }
    }
  }
}

TEST(Avx2Gemm, Int8GivesTheExactProductIncludingTheExtremes) {
  if (!have_avx2()) GTEST_SKIP() << "no AVX2 and FMA here";
  std::mt19937 rng(11);
  std::uniform_int_distribution<int> ua(-127, 127), ub(-128, 127);
  for (Shape s : {Shape{1, 1, 1}, Shape{1, 3, 31}, Shape{5, 7, 33}, Shape{9, 300, 64}, Shape{6, 5, 3072}}) {
    SCOPED_TRACE(testing::Message() << s.m << "x" << s.n << "x" << s.k);
    std::vector<std::int8_t> a(s.m * s.k), b(s.n * s.k);
    for (auto& x : a) x = static_cast<std::int8_t>(ua(rng));
    for (auto& x : b) x = static_cast<std::int8_t>(ub(rng));
    // The largest pair sums there are: -127 and 127 against -128 and 127.
    for (std::int64_t p = 0; p < s.k; ++p) {
      // An even and an odd step together give 16256 + 16129 = 32385, just inside the int16 limit
      // of 32767.
      a[p] = static_cast<std::int8_t>(p % 2 ? 127 : -127);
      b[p] = static_cast<std::int8_t>(p % 2 ? 127 : -128);
    }
    const std::vector<std::int32_t> want = test::int8_product(a, b, s.m, s.n, s.k);
    std::vector<std::int32_t> got(s.m * s.n, -1);
    gemm::avx2::gemm_s8s8(s.m, s.n, s.k, a.data(), s.k, b.data(), s.k, got.data(), s.n);
    EXPECT_EQ(got, want) << "AVX2";
    if (cpu::has_avx_vnni()) {
      std::vector<std::uint8_t> shifted(a.size());
      for (std::size_t i = 0; i < a.size(); ++i) shifted[i] = static_cast<std::uint8_t>(a[i] + 128);
      std::vector<std::int32_t> offset(s.n, 0);
      for (std::int64_t j = 0; j < s.n; ++j) {
        // Since (a + 128) * b = a * b + 128 * b, each column of B needs -128 times its sum added
        // back. For a = {-127, 127} and b = {-128, 127}, the shifted product is 32257 and the
        // offset 128, giving 32385.
        for (std::int64_t p = 0; p < s.k; ++p) offset[j] -= 128 * b[j * s.k + p];
      }
      std::vector<std::int32_t> vnni(s.m * s.n, -1);
      gemm::avx2::gemm_u8s8_vnni(s.m, s.n, s.k, shifted.data(), s.k, b.data(), s.k, offset.data(), vnni.data(), s.n);
      EXPECT_EQ(vnni, want) << "AVX-VNNI";
    }
  }
}

}  // namespace
}  // namespace nalfor::whisper
