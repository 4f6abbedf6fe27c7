// Decoding steps allocate nothing once the decoder has met the largest batch:
// every buffer is made with the model, or grown on first use and kept. The
// program's own operator new counts what is allocated while a step runs, on
// any thread (the pool's included), so it is a program of its own.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <vector>

#include "speech/whisper/features/log_mel.h"
#include "speech/whisper/layers/decoder.h"
#include "speech/whisper/layers/encoder.h"
#include "speech/whisper/model_files/weights.h"
#include "speech/whisper/whisper_internal.h"
#include "test_support.h"

namespace {
std::atomic<bool> counting{false};
std::atomic<long> allocations{0};
}  // namespace

void* operator new(std::size_t bytes) {
  if (counting.load(std::memory_order_relaxed)) allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(bytes ? bytes : 1)) return p;
  throw std::bad_alloc();
}
// Memory from the operator new above goes back to the C heap it came from.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace nalfor::whisper {
namespace {

// Allocations made while fn runs.
template <class Fn>
long allocations_in(Fn&& fn) {
  allocations.store(0);
  counting.store(true);
  fn();
  counting.store(false);
  return allocations.load();
}

TEST(DecoderStep, AllocatesNothingOnceSetUp) {
  for (const char* name : {"ml1", "ml1q"}) {  // float32 and int8 products
    SCOPED_TRACE(name);
    if (!test::have(test::model_dir(name) / "model.bin")) GTEST_SKIP() << "no generated model";
    LoadOptions options;
    options.compute_type = std::nullopt;  // the file's own form
    options.threads = 2;
    auto model = load_model_internal(test::model_dir(name), options);
    Decoder& dec = model->decoder();
    std::vector<float> window(static_cast<std::size_t>(model->weights().dims.n_mels) * WINDOW_FRAMES, 0.1f);
    std::vector<float> logits(static_cast<std::size_t>(dec.vocab()) * 5);
    const std::vector<int> prompt = {50258, 50259, 50359};
    const int last = 2, row = 0;
    const std::vector<int> beams = {1, 2, 3, 4, 5}, origins = {0, 0, 1, 2, 4};

    // A first pass grows whatever grows on first use: greedy steps, then a
    // beam of five that is reordered.
    const auto pass = [&] {
      dec.start_window(model->encoder().forward(window.data()));
      dec.step(prompt, std::span<const int>(&last, 1), logits.data());
      for (int token : {10, 11})
        dec.step(std::span<const int>(&token, 1), std::span<const int>(&row, 1), logits.data());
      dec.expand(5);
      dec.step_batch(beams, logits.data());
      dec.reorder(origins);
      dec.step_batch(beams, logits.data());
    };
    pass();
    dec.start_window(model->encoder().forward(window.data()));
    dec.step(prompt, std::span<const int>(&last, 1), logits.data());
    EXPECT_EQ(allocations_in([&] {
                for (int token : {10, 11}) {
                  dec.step(std::span<const int>(&token, 1), std::span<const int>(&row, 1), logits.data());
                }
              }),
              0);
    dec.expand(5);
    EXPECT_EQ(allocations_in([&] { dec.step_batch(beams, logits.data()); }), 0);
    EXPECT_EQ(allocations_in([&] {
                dec.reorder(origins);
                dec.step_batch(beams, logits.data());
              }),
              0);
  }
}

}  // namespace
}  // namespace nalfor::whisper
