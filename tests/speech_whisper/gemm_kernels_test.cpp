// The AVX2 and AVX-512 kernels of builds without oneDNN, checked directly
// (whatever the build's backend) on shapes that leave remainders in every
// blocking of either.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <random>
#include <vector>

#include "speech/whisper/ops/cpu_features.h"
#include "speech/whisper/ops/gemm_avx2.h"
#include "speech/whisper/ops/gemm_avx512.h"
#include "test_support.h"

namespace nalfor::whisper {
namespace {

bool have_avx2() { return gemm::avx2::built() && cpu::has_avx2_fma(); }
bool have_avx512() { return gemm::avx512::built() && cpu::has_avx512(); }
bool have_avx512_vnni() { return gemm::avx512::built() && cpu::has_avx512_vnni(); }

struct Shape {
  std::int64_t m, n, k;
};

using FloatKernel = void (*)(bool, bool, std::int64_t, std::int64_t, std::int64_t, float, const float*, std::int64_t,
                             const float*, std::int64_t, float, float*, std::int64_t);

void check_float_kernel(FloatKernel kernel, std::initializer_list<Shape> shapes) {
  std::mt19937 rng(7);
  std::normal_distribution<float> nd;
  for (Shape s : shapes) {
    for (bool ta : {false, true}) {
      for (bool tb : {false, true}) {
        for (float beta : {0.0f, 1.0f, -0.5f}) {
          SCOPED_TRACE(testing::Message()
                       << s.m << "x" << s.n << "x" << s.k << " ta " << ta << " tb " << tb << " beta " << beta);
          // Padded leading dimensions, as attention's per-head slices have.
          const std::int64_t lda = (ta ? s.m : s.k) + 3, ldb = (tb ? s.k : s.n) + 5, ldc = s.n + 2;
          std::vector<float> a((ta ? s.k : s.m) * lda), b((tb ? s.n : s.k) * ldb), c(s.m * ldc);
          for (auto& x : a) x = nd(rng);
          for (auto& x : b) x = nd(rng);
          for (auto& x : c) x = beta == 0.0f ? std::nanf("") : nd(rng);  // beta 0 must not read C
          std::vector<float> want = c;
          for (std::int64_t i = 0; i < s.m; ++i) {
            for (std::int64_t j = 0; j < s.n; ++j) {
              double acc = 0.0;
              for (std::int64_t p = 0; p < s.k; ++p) {
                acc +=
                    static_cast<double>(ta ? a[p * lda + i] : a[i * lda + p]) * (tb ? b[j * ldb + p] : b[p * ldb + j]);
              }
              want[i * ldc + j] = static_cast<float>(0.75 * acc + (beta == 0.0f ? 0.0 : beta * c[i * ldc + j]));
            }
          }
          kernel(ta, tb, s.m, s.n, s.k, 0.75f, a.data(), lda, b.data(), ldb, beta, c.data(), ldc);
          for (std::int64_t i = 0; i < s.m; ++i) {
            for (std::int64_t j = 0; j < s.n; ++j) {
              ASSERT_NEAR(c[i * ldc + j], want[i * ldc + j], 1e-3 * std::sqrt(static_cast<double>(s.k)) + 1e-5)
                  << i << "," << j;
            }
            for (std::int64_t j = s.n; j < ldc && beta != 0.0f; ++j) ASSERT_EQ(c[i * ldc + j], want[i * ldc + j]);
          }
        }
      }
    }
  }
}

TEST(Avx2Gemm, FloatMatchesANaiveProductForEveryLayoutAndBlocking) {
  if (!have_avx2()) GTEST_SKIP() << "no AVX2 and FMA here";
  // k beyond one depth block (256), n beyond one column block (768), m and n
  // off the 6 x 16 tile, and the few rows of decoding (one token, five beams).
  check_float_kernel(&gemm::avx2::sgemm_serial, {Shape{1, 1, 1}, Shape{1, 1500, 64}, Shape{5, 70, 300}, Shape{7, 17, 3},
                                                 Shape{13, 801, 300}, Shape{64, 64, 600}});
}

TEST(Avx512Gemm, FloatMatchesANaiveProductForEveryLayoutAndBlocking) {
  if (!have_avx512()) GTEST_SKIP() << "no AVX-512 here";
  // k beyond one depth block (512) and not a multiple of it, n beyond one
  // column block (96) and off the 48-wide panel in each of its three
  // vectors, m off the 8-row tile, one tile exactly, and attention's 64
  // columns (a last panel of one whole vector).
  check_float_kernel(&gemm::avx512::sgemm_serial,
                     {Shape{1, 1, 1}, Shape{8, 48, 128}, Shape{9, 17, 3}, Shape{10, 64, 70}, Shape{15, 33, 300},
                      Shape{13, 601, 513}, Shape{64, 290, 1100}});
}

// A[m,k] in [-127, 127] and B in [-128, 127], random, with the first row of A
// and of B at the extremes whose pair sums are the largest there are.
struct Int8Case {
  std::vector<std::int8_t> a, b;
  std::vector<std::int32_t> want;
};
Int8Case int8_case(Shape s, std::mt19937& rng) {
  std::uniform_int_distribution<int> ua(-127, 127), ub(-128, 127);
  Int8Case t{std::vector<std::int8_t>(s.m * s.k), std::vector<std::int8_t>(s.n * s.k), {}};
  for (auto& x : t.a) x = static_cast<std::int8_t>(ua(rng));
  for (auto& x : t.b) x = static_cast<std::int8_t>(ub(rng));
  for (std::int64_t p = 0; p < s.k; ++p) {
    t.a[p] = static_cast<std::int8_t>(p % 2 ? 127 : -127);
    t.b[p] = static_cast<std::int8_t>(p % 2 ? 127 : -128);
  }
  t.want = test::int8_product(t.a, t.b, s.m, s.n, s.k);
  return t;
}

// The unsigned form's inputs: A shifted by 128, and the offsets that take it out.
struct Shifted {
  std::vector<std::uint8_t> a;
  std::vector<std::int32_t> offset;
};
Shifted shifted(const Int8Case& t, Shape s) {
  Shifted u{std::vector<std::uint8_t>(t.a.size()), std::vector<std::int32_t>(s.n, 0)};
  for (std::size_t i = 0; i < t.a.size(); ++i) u.a[i] = static_cast<std::uint8_t>(t.a[i] + 128);
  for (std::int64_t j = 0; j < s.n; ++j) {
    for (std::int64_t p = 0; p < s.k; ++p) u.offset[j] -= 128 * t.b[j * s.k + p];
  }
  return u;
}

TEST(Avx512Gemm, Int8GivesTheExactProductIncludingTheExtremes) {
  if (!have_avx512_vnni()) GTEST_SKIP() << "no AVX-512 VNNI here";
  std::mt19937 rng(13);
  // Every row count of the few-row form (1 to 7) with k off its 64-byte step,
  // and one and two rows across their wider column groups; the tiled form with rows off the 8-row tile, k off the
  // 4-byte step and beyond one depth block (1024), n beyond one column block (144), k below one step, and a last panel
  // of two whole vectors.
  for (Shape s : {Shape{1, 1, 1}, Shape{1, 37, 200}, Shape{2, 3, 63}, Shape{2, 11, 130}, Shape{3, 5, 65},
                  Shape{4, 7, 200}, Shape{5, 9, 130}, Shape{6, 2, 64}, Shape{7, 33, 1030}, Shape{8, 48, 512},
                  Shape{8, 80, 8}, Shape{9, 50, 3}, Shape{11, 290, 1027}, Shape{11, 290, 2053}, Shape{37, 101, 45}}) {
    SCOPED_TRACE(testing::Message() << s.m << "x" << s.n << "x" << s.k);
    const Int8Case t = int8_case(s, rng);
    const Shifted u = shifted(t, s);
    // Padded leading dimensions, as a band of a larger matrix has.
    const std::int64_t lda = s.k + 5, ldb = s.k + 3, ldc = s.n + 2;
    std::vector<std::uint8_t> a(s.m * lda, 0xee);
    std::vector<std::int8_t> b(s.n * ldb, 0x55);
    for (std::int64_t i = 0; i < s.m; ++i) std::copy_n(u.a.begin() + i * s.k, s.k, a.begin() + i * lda);
    for (std::int64_t j = 0; j < s.n; ++j) std::copy_n(t.b.begin() + j * s.k, s.k, b.begin() + j * ldb);
    std::vector<std::int32_t> c(s.m * ldc, -1);
    gemm::avx512::gemm_u8s8(s.m, s.n, s.k, a.data(), lda, b.data(), ldb, u.offset.data(), c.data(), ldc);
    for (std::int64_t i = 0; i < s.m; ++i) {
      for (std::int64_t j = 0; j < s.n; ++j) ASSERT_EQ(c[i * ldc + j], t.want[i * s.n + j]) << i << "," << j;
      for (std::int64_t j = s.n; j < ldc; ++j) ASSERT_EQ(c[i * ldc + j], -1) << "past the row's end";
    }
  }
}

TEST(Avx2Gemm, Int8GivesTheExactProductIncludingTheExtremes) {
  if (!have_avx2()) GTEST_SKIP() << "no AVX2 and FMA here";
  std::mt19937 rng(11);
  // Every row count of the one-pass form (2 to 7) with columns off its width,
  // the tiles beyond it (4 x 2 signed, 6 x 2 with VNNI) with rows and columns
  // left over, k off the 32-byte step, and columns in several bands; from 16
  // rows the widened form, with k off its 16-value step and over several of
  // its blocks of k, and columns over several of its bands.
  for (Shape s : {Shape{1, 1, 1}, Shape{1, 3, 31}, Shape{2, 11, 130}, Shape{3, 5, 65}, Shape{4, 7, 200},
                  Shape{5, 7, 33}, Shape{6, 5, 3072}, Shape{7, 33, 1030}, Shape{9, 300, 64}, Shape{13, 301, 100},
                  Shape{14, 131, 2000}, Shape{16, 3, 5}, Shape{19, 150, 2100}, Shape{23, 301, 200}}) {
    SCOPED_TRACE(testing::Message() << s.m << "x" << s.n << "x" << s.k);
    const Int8Case t = int8_case(s, rng);
    std::vector<std::int32_t> got(s.m * s.n, -1);
    gemm::avx2::gemm_s8s8(s.m, s.n, s.k, t.a.data(), s.k, t.b.data(), s.k, got.data(), s.n);
    EXPECT_EQ(got, t.want) << "AVX2";
    // Padded leading dimensions, as a band of a larger matrix has.
    const std::int64_t lda = s.k + 5, ldb = s.k + 3, ldc = s.n + 2;
    std::vector<std::int8_t> a(s.m * lda, 0x55), b(s.n * ldb, 0x55);
    for (std::int64_t i = 0; i < s.m; ++i) std::copy_n(t.a.begin() + i * s.k, s.k, a.begin() + i * lda);
    for (std::int64_t j = 0; j < s.n; ++j) std::copy_n(t.b.begin() + j * s.k, s.k, b.begin() + j * ldb);
    std::vector<std::int32_t> padded(s.m * ldc, -1);
    gemm::avx2::gemm_s8s8(s.m, s.n, s.k, a.data(), lda, b.data(), ldb, padded.data(), ldc);
    for (std::int64_t i = 0; i < s.m; ++i) {
      for (std::int64_t j = 0; j < s.n; ++j) ASSERT_EQ(padded[i * ldc + j], t.want[i * s.n + j]) << i << "," << j;
      for (std::int64_t j = s.n; j < ldc; ++j) ASSERT_EQ(padded[i * ldc + j], -1) << "past the row's end";
    }
    if (cpu::has_avx_vnni()) {
      const Shifted u = shifted(t, s);
      std::vector<std::int32_t> vnni(s.m * s.n, -1);
      gemm::avx2::gemm_u8s8_vnni(s.m, s.n, s.k, u.a.data(), s.k, t.b.data(), s.k, u.offset.data(), vnni.data(), s.n);
      EXPECT_EQ(vnni, t.want) << "AVX-VNNI";
    }
  }
}

}  // namespace
}  // namespace nalfor::whisper
