// The numeric building blocks against naive or hand-computed values.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <random>
#include <string_view>
#include <thread>

#include "speech/whisper/layers/attention.h"
#include "speech/whisper/ops/gemm.h"
#include "speech/whisper/ops/kernels.h"
#include "speech/whisper/ops/thread_pool.h"
#include "speech/whisper/ops/vector_forms.h"

namespace nalfor::whisper {
namespace {

std::vector<float> random_vector(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> nd;
  std::vector<float> v(n);
  for (auto& x : v) x = nd(rng);
  return v;
}

TEST(ThreadPool, RunsEveryTaskOnceAndCanBeReused) {
  for (int threads : {1, 2, 3}) {
    ThreadPool pool(threads);
    for (int round = 0; round < 50; ++round) {
      std::vector<std::atomic<int>> hits(37);
      pool.run(37, [&](int t) { hits[t].fetch_add(1); });
      for (auto& h : hits) ASSERT_EQ(h.load(), 1);
    }
    std::vector<int> covered(1000, 0);
    pool.parallel_for(1000, 7, [&](std::int64_t b, std::int64_t e) {
      for (auto i = b; i < e; ++i) covered[i]++;
    });
    for (int c : covered) ASSERT_EQ(c, 1);
  }
}

// Jobs that follow each other at once find the workers spinning; a pause
// puts them to sleep, and a long task puts the caller to sleep. Each way the
// caller must see every task's plain writes when run() returns.
TEST(ThreadPool, WakesSleepingThreadsAndPublishesTheTasksWrites) {
  using namespace std::chrono_literals;
  ThreadPool pool(3);
  for (auto pause : {0ms, 3ms}) {
    for (auto task_time : {0ms, 2ms}) {
      SCOPED_TRACE(testing::Message() << "pause " << pause.count() << " ms, task " << task_time.count() << " ms");
      for (int round = 0; round < 8; ++round) {
        std::this_thread::sleep_for(pause);
        std::vector<int> written(5, 0);
        pool.run(5, [&](int t) {
          std::this_thread::sleep_for(task_time);
          written[t] = round + 1;
        });
        for (int w : written) ASSERT_EQ(w, round + 1);
      }
    }
  }
}

// Jobs back to back with changing task counts: a thread that is still
// looking at one job's last ticket when the next job is set up must not take
// a task of the new job under the old ticket (the new job would run it twice).
TEST(ThreadPool, BackToBackJobsOfChangingSizeRunEachTaskOnce) {
  ThreadPool pool(3);
  std::vector<int> hits(16);
  for (int job = 0; job < 100000; ++job) {
    const int tasks = 2 + job % 7 * 2;
    std::fill(hits.begin(), hits.begin() + tasks, 0);
    pool.run(tasks, [&](int t) { ++hits[t]; });
    for (int t = 0; t < tasks; ++t) ASSERT_EQ(hits[t], 1) << "job " << job << ", task " << t;
  }
}

TEST(ThreadPool, ThreadCountsBeyondTheMachineAreCappedNotFatal) {
  EXPECT_GE(ThreadPool::max_threads(), 4);
  for (int asked : {0, -5, 100000, std::numeric_limits<int>::max()}) {
    SCOPED_TRACE(asked);
    ThreadPool pool(asked);
    EXPECT_EQ(pool.size(), asked < 1 ? 1 : ThreadPool::max_threads());
    std::atomic<int> ran{0};
    pool.run(100, [&](int) { ran.fetch_add(1); });
    EXPECT_EQ(ran.load(), 100);
  }
}

// Every transpose combination, odd sizes, beta 0 and 1, split over threads.
TEST(Gemm, MatchesANaiveProduct) {
  ThreadPool pool(2);
  const std::int64_t m = 37, n = 301, k = 45;
  for (bool ta : {false, true}) {
    for (bool tb : {false, true}) {
      for (float beta : {0.0f, 1.0f}) {
        SCOPED_TRACE(testing::Message() << "ta " << ta << " tb " << tb << " beta " << beta);
        auto a = random_vector(m * k, 1), b = random_vector(k * n, 2), c = random_vector(m * n, 3);
        std::vector<float> want = c;
        for (std::int64_t i = 0; i < m; ++i) {
          for (std::int64_t j = 0; j < n; ++j) {
            double acc = 0.0;
            for (std::int64_t p = 0; p < k; ++p) {
              const float av = ta ? a[p * m + i] : a[i * k + p];
              const float bv = tb ? b[j * k + p] : b[p * n + j];
              acc += static_cast<double>(av) * bv;
            }
            want[i * n + j] = static_cast<float>(0.5 * acc + beta * c[i * n + j]);
          }
        }
        gemm::sgemm(pool, ta, tb, m, n, k, 0.5f, a.data(), ta ? m : k, b.data(), tb ? k : n, beta, c.data(), n);
        for (std::size_t i = 0; i < c.size(); ++i) ASSERT_NEAR(c[i], want[i], 1e-4) << i;
      }
    }
  }
}

TEST(Kernels, LayerNormGeluSoftmaxByHand) {
  ThreadPool pool(2);
  // Row {1, 2, 3, 4}: mean 2.5, variance 1.25.
  const float x[4] = {1, 2, 3, 4}, gamma[4] = {1, 2, 1, 1}, beta[4] = {0, 0, 1, 0};
  float y[4];
  kernels::layer_norm(pool, x, 1, 4, gamma, beta, y);
  const double inv = 1.0 / std::sqrt(1.25 + 1e-5);
  EXPECT_NEAR(y[0], -1.5 * inv, 1e-6);
  EXPECT_NEAR(y[1], -0.5 * inv * 2, 1e-6);
  EXPECT_NEAR(y[2], 0.5 * inv + 1, 1e-6);
  EXPECT_NEAR(y[3], 1.5 * inv, 1e-6);

  float g[3] = {0.0f, 1.0f, -3.0f};
  kernels::gelu(pool, g, 3);
  EXPECT_EQ(g[0], 0.0f);
  EXPECT_NEAR(g[1], 0.8413447460685429, 1e-6);  // 1 * Phi(1)
  EXPECT_NEAR(g[2], -0.004049694, 1e-6);        // erf form, not the tanh one

  float s[3] = {1000.0f, 1000.0f, 999.0f};  // large values: no overflow
  kernels::softmax_row(s, 3);
  const double e = std::exp(-1.0);
  EXPECT_NEAR(s[0], 1.0 / (2 + e), 1e-6);
  EXPECT_NEAR(s[2], e / (2 + e), 1e-6);
}

// The vectorised kernels against double-precision loops, on lengths around
// the vector widths (the tails) and a long row, in whichever form the
// processor and NALFOR_MAX_CPU_ISA choose (ctest runs them capped as well).
TEST(Kernels, LongRowsMatchDoublePrecisionAtEveryLength) {
  ThreadPool pool(2);
  for (std::int64_t n : {1, 7, 15, 16, 17, 33, 384, 1500, 4099, 51865}) {
    SCOPED_TRACE(n);
    auto x = random_vector(n, 7);
    for (std::int64_t i = 0; i < n; i += 5) x[i] *= 8.0f;  // spread the softmax

    // Decoding's log-probabilities, with tokens masked out as its rules do.
    std::vector<float> masked = x;
    for (std::int64_t i = 3; i < n; i += 4) masked[i] = -std::numeric_limits<float>::infinity();
    std::vector<double> lp(n);
    kernels::log_softmax(masked.data(), n, lp.data());
    double lmx = -INFINITY, lsum = 0.0;
    for (float v : masked) lmx = std::max(lmx, static_cast<double>(v));
    for (float v : masked) lsum += std::exp(v - lmx);
    EXPECT_EQ(kernels::max_value(masked.data(), n), lmx);
    for (std::int64_t i = 0; i < n; ++i) {
      const double want = masked[i] - lmx - std::log(lsum);
      if (std::isinf(want)) {
        ASSERT_EQ(lp[i], want) << i;
      } else {
        ASSERT_NEAR(lp[i], want, 1e-6) << i;
      }
    }

    std::vector<float> s = x;
    kernels::softmax_row(s.data(), n);
    double mx = -1e300, sum = 0.0;
    for (float v : x) mx = std::max(mx, static_cast<double>(v));
    for (float v : x) sum += std::exp(v - mx);
    for (std::int64_t i = 0; i < n; ++i) ASSERT_NEAR(s[i], std::exp(x[i] - mx) / sum, 2e-6) << i;

    const auto gamma = random_vector(n, 8), beta = random_vector(n, 9);
    std::vector<float> y(n);
    kernels::layer_norm(pool, x.data(), 1, n, gamma.data(), beta.data(), y.data());
    double mean = 0.0, var = 0.0;
    for (float v : x) mean += v;
    mean /= n;
    for (float v : x) var += (v - mean) * (v - mean);
    const double inv = 1.0 / std::sqrt(var / n + kernels::LAYER_NORM_EPS);
    for (std::int64_t i = 0; i < n; ++i) ASSERT_NEAR(y[i], (x[i] - mean) * inv * gamma[i] + beta[i], 1e-5) << i;

    std::vector<float> g = x;
    // The far tails, signed zero and tiny values, where erf's two sides meet.
    const float edges[] = {-30.0f, -10.0f, -5.5f, -0.0f, 1e-30f, -1e-7f, 6.0f, 40.0f};
    for (std::size_t i = 0; i < std::size(edges) && i < g.size(); ++i) x[i] = g[i] = edges[i];
    kernels::gelu(pool, g.data(), n);
    for (std::int64_t i = 0; i < n; ++i) {
      const double want = 0.5 * x[i] * (1.0 + std::erf(x[i] / std::sqrt(2.0)));
      ASSERT_NEAR(g[i], want, 1e-6 * std::max(1.0, std::abs(want))) << i;
    }

    std::vector<float> a = x;
    kernels::add(pool, a.data(), gamma.data(), n);
    kernels::add_bias_rows(pool, a.data(), 1, n, beta.data());
    for (std::int64_t i = 0; i < n; ++i) ASSERT_EQ(a[i], (x[i] + gamma[i]) + beta[i]) << i;
  }
}

// The maximum skips NaNs, orders negatives by value and keeps -infinity for
// a row of nothing else, in the vector lanes and in the tail alike.
TEST(Kernels, MaxValueOrdersNegativesAndSkipsNaN) {
  const float inf = std::numeric_limits<float>::infinity(), nan = std::nanf("");
  struct Case {
    std::vector<float> values;
    float want;
  };
  const Case cases[] = {
      {{-3.0f, -2.5f, -7.0f}, -2.5f}, {{nan, -1.0f, -inf}, -1.0f}, {{nan}, -inf},
      {{-inf, -inf}, -inf},           {{-nan, -8.0f}, -8.0f},      {{0.5f, inf, nan}, inf},
      {{-1e-40f, -2e-40f}, -1e-40f},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(kernels::max_value(c.values.data(), static_cast<std::int64_t>(c.values.size())), c.want);
    std::vector<float> row(37, -inf);
    for (std::size_t i = 0; i < c.values.size(); ++i) row[5 + 11 * i] = c.values[i];
    EXPECT_EQ(kernels::max_value(row.data(), static_cast<std::int64_t>(row.size())), c.want);
  }
}

// Sampling's probabilities: exp in double to about an ulp, and exactly 0 for
// log-probabilities below -708 and for masked tokens.
TEST(Kernels, ProbabilitiesMatchExpAndVanishBelowTheNormalRange) {
  const double inf = std::numeric_limits<double>::infinity();
  std::vector<double> logp = {-inf,        -1e308,      -708.5, -708.0, -707.9,  -300.0,
                              -0.34657359, -0.34657360, -0.0,   0.0,    -1e-300, 1e-12};
  std::mt19937 gen(3);
  std::uniform_real_distribution<double> spread(-60.0, 0.0);
  for (int i = 0; i < 1000; ++i) logp.push_back(spread(gen));
  std::vector<double> p(logp.size());
  kernels::probabilities(logp.data(), static_cast<std::int64_t>(logp.size()), p.data());
  for (std::size_t i = 0; i < logp.size(); ++i) {
    if (logp[i] < -708.0) {
      EXPECT_EQ(p[i], 0.0) << logp[i];
    } else {
      EXPECT_NEAR(p[i], std::exp(logp[i]), 4e-16 * std::exp(logp[i])) << logp[i];
    }
  }
}

TEST(Kernels, VectorFormStaysUnderTheCap) {
  const char* cap = std::getenv("NALFOR_MAX_CPU_ISA");
  const std::string_view c = cap ? cap : "";
  if (c == "portable") {
    EXPECT_EQ(simd::chosen_form(), simd::Form::baseline);
  }
  if (c == "avx2") {
    EXPECT_NE(simd::chosen_form(), simd::Form::x86_64_v4);
  }
  if (!NALFOR_VECTOR_FORMS_BUILT) {
    EXPECT_EQ(simd::chosen_form(), simd::Form::baseline);
  }
}

// Multi-head attention, with and without the causal mask, against a naive loop.
TEST(Attention, MatchesNaiveWithAndWithoutCausalMask) {
  ThreadPool pool(2);
  const int heads = 3, hd = 8, D = heads * hd;
  const std::int64_t nq = 7, nk = 11;
  for (std::int64_t causal : {std::int64_t{-1}, nk - nq}) {
    SCOPED_TRACE(causal);
    auto q = random_vector(nq * D, 4), k = random_vector(nk * D, 5), v = random_vector(nk * D, 6);
    std::vector<float> out(nq * D), want(nq * D);
    for (int h = 0; h < heads; ++h) {
      for (std::int64_t i = 0; i < nq; ++i) {
        const std::int64_t visible = causal < 0 ? nk : causal + i + 1;
        std::vector<double> p(visible);
        double mx = -1e300, sum = 0;
        for (std::int64_t j = 0; j < visible; ++j) {
          double dot = 0;
          for (int c = 0; c < hd; ++c) dot += q[i * D + h * hd + c] * k[j * D + h * hd + c];
          p[j] = dot / std::sqrt(static_cast<double>(hd));
          mx = std::max(mx, p[j]);
        }
        for (auto& x : p) sum += (x = std::exp(x - mx));
        for (int c = 0; c < hd; ++c) {
          double acc = 0;
          for (std::int64_t j = 0; j < visible; ++j) acc += p[j] / sum * v[j * D + h * hd + c];
          want[i * D + h * hd + c] = static_cast<float>(acc);
        }
      }
    }
    AttentionScratch scratch;
    scratch.reserve(pool.size(), 4, nk);  // blocks of 4 queries: the split is exercised too
    AttentionArgs a{q.data(), D, k.data(), D, v.data(), D, out.data(), D, nq, nk, heads, hd, causal};
    attention(pool, scratch, a);
    for (std::size_t i = 0; i < out.size(); ++i) ASSERT_NEAR(out[i], want[i], 1e-5) << i;
  }
}

}  // namespace
}  // namespace nalfor::whisper
