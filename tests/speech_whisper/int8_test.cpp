// The int8 compute type: the integer product of each backend, the quantized
// linear layers against float32, loading int8 weights, and the whole engine
// against the numpy reference run with int8 linear layers.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>

#include "speech/whisper/decoding/window_loop.h"
#include "speech/whisper/features/log_mel.h"
#include "speech/whisper/layers/encoder.h"
#include "speech/whisper/layers/linear.h"
#include "speech/whisper/model_files/weights.h"
#include "speech/whisper/ops/gemm.h"
#include "speech/whisper/ops/quantize.h"
#include "speech/whisper/ops/thread_pool.h"
#include "speech/whisper/whisper_internal.h"
#include "support/scratch_dir.h"
#include "test_support.h"

namespace nalfor::whisper {
namespace {

using test::have;

std::vector<float> random_vector(std::size_t n, unsigned seed, float sd = 1.0f) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> nd(0.0f, sd);
  std::vector<float> v(n);
  for (auto& x : v) x = nd(rng);
  return v;
}

std::vector<std::int8_t> random_int8(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> ud(-127, 127);
  std::vector<std::int8_t> v(n);
  for (auto& x : v) x = static_cast<std::int8_t>(ud(rng));
  return v;
}

// The build's backend, fed as it asks (shifted u8 with compensation, or s8),
// gives exactly the signed integer product, for shapes that leave remainders
// in every blocking. Extreme values are the hard case: a kernel that sums
// products of unsigned activations in pairs at 16 bits saturates on them.
TEST(Int8Gemm, BackendGivesTheExactSignedProduct) {
  struct Shape {
    std::int64_t m, n, k;
    bool extreme;
  };
  for (Shape s : {Shape{1, 1, 1, false}, Shape{1, 300, 64, false}, Shape{3, 17, 31, false}, Shape{37, 101, 45, false},
                  Shape{64, 64, 256, false}, Shape{2, 40, 128, true}, Shape{48, 40, 128, true}}) {
    SCOPED_TRACE(testing::Message() << s.m << "x" << s.n << "x" << s.k << (s.extreme ? " extreme" : ""));
    auto a = random_int8(s.m * s.k, 1), b = random_int8(s.n * s.k, 2);
    if (s.extreme) {
      // Rows of A at +127 or -127; B at its own extremes with matching signs,
      // so that every pair of products is as large as it gets.
      for (std::size_t i = 0; i < a.size(); ++i) a[i] = (i / s.k) % 2 ? -127 : 127;
      for (std::size_t i = 0; i < b.size(); ++i) b[i] = (i / s.k) % 3 == 0 ? -128 : 127;
    }
    const std::vector<std::int32_t> want = test::int8_product(a, b, s.m, s.n, s.k);
    std::vector<std::int32_t> portable(want.size(), -1);
    gemm::gemm_s8s8_portable(s.m, s.n, s.k, a.data(), s.k, b.data(), s.k, portable.data(), s.n);
    EXPECT_EQ(portable, want);

    std::vector<std::int8_t> fed = a;
    std::vector<std::int32_t> comp(s.n, 0);
    if (gemm::int8_unsigned_activations()) {
      for (auto& x : fed) x = static_cast<std::int8_t>(static_cast<std::uint8_t>(x + 128));
      for (std::int64_t j = 0; j < s.n; ++j) {
        for (std::int64_t p = 0; p < s.k; ++p) comp[j] -= 128 * b[j * s.k + p];
      }
    }
    std::vector<std::int32_t> got(want.size(), -1);
    gemm::gemm_s8_serial(s.m, s.n, s.k, fed.data(), s.k, b.data(), s.k, comp.data(), got.data(), s.n);
    EXPECT_EQ(got, want) << gemm::backend_name();
  }
}

TEST(Int8Quantize, RowsScaleToTheirMaximumAndRoundHalfToEven) {
  // Row 0: max 127 -> scale 1, so the halves show the rounding; row 1: zeros.
  const float x[2][6] = {{127.0f, -0.5f, 0.5f, 1.5f, 2.5f, -127.0f}, {0, 0, 0, 0, 0, 0}};
  for (bool u8 : {false, true}) {
    std::int8_t q[12];
    float scale[2];
    quant::quantize_rows(&x[0][0], 2, 6, u8, q, scale);
    EXPECT_EQ(scale[0], 1.0f);
    EXPECT_EQ(scale[1], 1.0f);
    const int want[12] = {127, 0, 0, 2, 2, -127, 0, 0, 0, 0, 0, 0};
    for (int i = 0; i < 12; ++i) {
      const int got = u8 ? static_cast<int>(static_cast<std::uint8_t>(q[i])) - 128 : q[i];
      EXPECT_EQ(got, want[i]) << "element " << i << (u8 ? " (u8)" : " (s8)");
    }
  }
  // Weights: the same rule, and the largest magnitude maps to exactly 127.
  const float w[5] = {0.5f, -1.0f, 0.25f, 0.0f, -0.5f};
  std::int8_t qw[5];
  float sw = 0.0f;
  quantize_row(w, 5, qw, &sw);
  EXPECT_EQ(sw, 127.0f);
  const int want_w[5] = {64, -127, 32, 0, -64};  // 63.5 -> 64, 31.75 -> 32, -63.5 -> -64
  for (int i = 0; i < 5; ++i) EXPECT_EQ(qw[i], want_w[i]) << "weight " << i;

  // A long row takes the vectorised path: every half step from -127 to 127
  // (scale 1) rounds half to even, and a NaN weight becomes 0.
  std::vector<float> row;
  for (int k = -254; k <= 254; ++k) row.push_back(0.5f * static_cast<float>(k));
  row.push_back(std::nanf(""));
  std::vector<std::int8_t> qr(row.size());
  float sr = 0.0f;
  quantize_row(row.data(), static_cast<int>(row.size()), qr.data(), &sr);
  EXPECT_EQ(sr, 1.0f);
  for (std::size_t i = 0; i + 1 < row.size(); ++i) {
    EXPECT_EQ(qr[i], static_cast<int>(std::nearbyint(row[i]))) << "value " << row[i];
  }
  EXPECT_EQ(qr.back(), 0);

  // The largest magnitude is found past NaNs, inside the vector blocks too,
  // whatever its sign; an infinite weight leaves the scale at 1.
  std::vector<float> mixed(40, 0.25f);
  mixed[3] = std::nanf("");
  mixed[20] = -2.0f;
  std::vector<std::int8_t> qm(mixed.size());
  float sm = 0.0f;
  quantize_row(mixed.data(), static_cast<int>(mixed.size()), qm.data(), &sm);
  EXPECT_EQ(sm, 63.5f);
  EXPECT_EQ(qm[3], 0);
  EXPECT_EQ(qm[20], -127);
  EXPECT_EQ(qm[0], 16);  // 15.875
  mixed[7] = std::numeric_limits<float>::infinity();
  quantize_row(mixed.data(), static_cast<int>(mixed.size()), qm.data(), &sm);
  EXPECT_EQ(sm, 1.0f);
}

LinearW quantized_layer(const std::vector<float>& w, const std::vector<float>& b, int out, int in) {
  LinearW l;
  l.out = out;
  l.in = in;
  l.b = b;
  l.q.resize(w.size());
  l.scale.resize(out);
  for (int r = 0; r < out; ++r) quantize_row(&w[r * in], in, &l.q[r * in], &l.scale[r]);
  if (gemm::int8_unsigned_activations()) {
    l.compensation.assign(out, 0);
    for (int r = 0; r < out; ++r) {
      for (int c = 0; c < in; ++c) l.compensation[r] -= 128 * l.q[r * in + c];
    }
  }
  return l;
}

// A quantized layer against its float32 self, on both of its work splits
// (few rows: columns over threads; many rows: row bands) and thread counts,
// for the plain and the accumulating form.
TEST(Int8Linear, AgreesWithFloat32WithinQuantizationError) {
  const int out = 70, in = 96;
  const auto w = random_vector(out * in, 3, 0.05f), b = random_vector(out, 4);
  LinearW f;
  f.out = out;
  f.in = in;
  f.w = w;
  f.b = b;
  const LinearW q = quantized_layer(w, b, out, in);
  for (int threads : {1, 3}) {
    ThreadPool pool(threads);
    for (std::int64_t m : {1, 5, 40}) {
      SCOPED_TRACE(testing::Message() << "threads " << threads << " rows " << m);
      const auto x = random_vector(m * in, 5);
      const auto base = random_vector(m * out, 6);
      std::vector<float> yf(m * out), yq(m * out, 123.0f);
      apply_linear(pool, f, x.data(), m, yf.data());
      apply_linear(pool, q, x.data(), m, yq.data());
      std::vector<float> af = base, aq = base;
      add_linear(pool, f, x.data(), m, af.data());
      add_linear(pool, q, x.data(), m, aq.data());
      // Two roundings of 1/254 of each row's range; sums of 96 terms of about 0.05.
      double worst = 0.0, worst_add = 0.0;
      for (std::size_t i = 0; i < yf.size(); ++i) {
        worst = std::max(worst, static_cast<double>(std::fabs(yf[i] - yq[i])));
        worst_add = std::max(worst_add, static_cast<double>(std::fabs(af[i] - aq[i])));
      }
      EXPECT_LT(worst, 0.05);
      EXPECT_LT(worst_add, 0.05);
      EXPECT_GT(worst, 0.0);  // it really ran in int8
    }
  }
}

// Loading for int8 keeps no float32 copy of any quantized weight, and takes an
// int8 file's weights and scales as stored.
TEST(Int8Weights, QuantizedAtLoadOrTakenAsStored) {
  const auto fdir = test::model_dir("ml1"), qdir = test::model_dir("ml1q");
  if (!have(fdir / "model.bin") || !have(qdir / "model.bin")) GTEST_SKIP() << "no generated models";
  ModelBin fbin = read_model_bin(fdir / "model.bin", true);
  const WhisperWeights f32 = build_weights(fbin, ComputeType::float32);
  ModelBin fbin2 = read_model_bin(fdir / "model.bin", true);
  const WhisperWeights i8 = build_weights(fbin2, ComputeType::int8);
  EXPECT_LT(i8.parameter_bytes(), f32.parameter_bytes() / 2);
  const LinearW& l = i8.decoder[0].fc1;
  EXPECT_TRUE(l.quantized());
  EXPECT_TRUE(l.w.empty());
  EXPECT_TRUE(i8.embeddings.quantized());
  EXPECT_TRUE(i8.projection.empty());  // still tied
  EXPECT_FALSE(i8.conv1.w.empty());    // convolutions stay in float
  // Dequantized, each weight is within half a step of its float value.
  const LinearW& lf = f32.decoder[0].fc1;
  for (int r = 0; r < l.out; ++r) {
    for (int c = 0; c < l.in; ++c) {
      ASSERT_NEAR(l.q[r * l.in + c] / l.scale[r], lf.w[r * l.in + c], 0.5001 / l.scale[r]) << r << "," << c;
    }
  }
  std::vector<float> row(i8.dims.d_model);
  i8.embedding_row(7, row.data());
  EXPECT_NEAR(row[3], f32.embeddings.w[7 * i8.dims.d_model + 3], 0.5001 / i8.embeddings.scale[7]);

  ModelBin qbin = read_model_bin(qdir / "model.bin");
  const RawVariable& stored = qbin.get("decoder/layer_0/ffn/linear_0/weight");
  ASSERT_EQ(stored.dtype, DType::INT8);
  const std::vector<float> stored_scale = qbin.to_float("decoder/layer_0/ffn/linear_0/weight_scale");
  const std::vector<std::uint8_t> stored_bytes = stored.bytes;
  const WhisperWeights q8 = build_weights(qbin, ComputeType::int8);
  ASSERT_EQ(q8.decoder[0].fc1.q.size(), stored_bytes.size());
  EXPECT_EQ(std::memcmp(q8.decoder[0].fc1.q.data(), stored_bytes.data(), stored_bytes.size()), 0);
  EXPECT_EQ(q8.decoder[0].fc1.scale, stored_scale);
}

TEST(Int8Weights, DefectsAndUnservedComputeTypesFailCleanly) {
  const auto qdir = test::model_dir("ml1q");
  if (!have(qdir / "model.bin")) GTEST_SKIP() << "no generated model";
  for (const char* ct : {"float16", "int8_float16", "int16", "bfloat16", "int4", ""}) {
    EXPECT_THROW(parse_compute_type(ct), EngineError) << ct;
  }
  // A zero scale would turn every weight of its row into infinity.
  ModelBin bin = read_model_bin(qdir / "model.bin");
  RawVariable& s = bin.variables.at("encoder/layer_1/ffn/linear_1/weight_scale");
  std::memset(s.bytes.data() + 4, 0, 4);
  const test_support::ScratchDir dir("int8_bad_scale");
  for (const char* f : {"config.json", "vocabulary.json"}) std::filesystem::copy_file(qdir / f, dir / f);
  test::write_file(dir / "model.bin", test::write_model_bin(bin, 6));
  try {
    load_model(dir, {"cpu", ComputeType::int8, 1});
    ADD_FAILURE() << "a zero scale was accepted";
  } catch (const EngineError& e) {
    EXPECT_NE(std::string(e.what()).find("linear_1/weight_scale' holds the invalid scale"), std::string::npos)
        << e.what();
  }
}

// |a - b| <= rel * max|b|
double worst_relative(const std::vector<float>& got, const std::vector<float>& want) {
  if (got.size() != want.size()) return HUGE_VAL;
  double scale = 0.0, worst = 0.0;
  for (float v : want) scale = std::max(scale, static_cast<double>(std::fabs(v)));
  for (std::size_t i = 0; i < got.size(); ++i)
    worst = std::max(worst, std::fabs(static_cast<double>(got[i]) - want[i]));
  return scale > 0 ? worst / scale : worst;
}

// Root mean square of a - b, relative to max|b|.
double rms_relative(const std::vector<float>& got, const std::vector<float>& want) {
  if (got.size() != want.size()) return HUGE_VAL;
  double scale = 0.0, sum = 0.0;
  for (float v : want) scale = std::max(scale, static_cast<double>(std::fabs(v)));
  for (std::size_t i = 0; i < got.size(); ++i) sum += std::pow(static_cast<double>(got[i]) - want[i], 2);
  return std::sqrt(sum / static_cast<double>(std::max<std::size_t>(1, got.size()))) / (scale > 0 ? scale : 1.0);
}

std::size_t common_prefix(const std::vector<int>& a, const std::vector<int>& b) {
  std::size_t p = 0;
  while (p < a.size() && p < b.size() && a[p] == b[p]) ++p;
  return p;
}

struct Case {
  const char* name;
  const char* model;
  const char* audio;
  const char* language;
};

const Case CASES[] = {
    {"ml1_int8", "ml1", "short", nullptr},       {"en2_int8", "en2", "short", nullptr},
    {"ml3_de_long_int8", "ml3", "long", "de"},   {"v3m4_int8", "v3m4", "short", nullptr},
    {"ml5h_long_int8", "ml5h", "long", nullptr}, {"ml1q_int8", "ml1q", "short", nullptr},
};

Transcription run_greedy(ModelInternals& m, const std::vector<float>& audio, const char* language, LoopTrace* trace) {
  DecodeOptions opt;
  if (language) opt.language = language;
  opt.beam_size = 1;
  opt.temperatures = {0.0f};
  return m.run(audio, opt, {}, trace);
}

// The int8 engine tracks the int8 reference far more closely than the float32
// engine does (that distance is the size of the quantization error itself):
// what remains are single activations rounded one step apart, since they are
// quantized from float32 here and float64 there.
// Returns the lengths of the first window's common start with the reference,
// for the int8 and the float32 engine.
std::pair<std::size_t, std::size_t> check_against_reference(const Case& c) {
  const auto ref = test::reference_dir(c.name);
  auto model = load_model_internal(test::model_dir(c.model), {"cpu", ComputeType::int8, 2});
  auto fmodel = load_model_internal(test::model_dir(c.model), {"cpu", ComputeType::float32, 2});
  EXPECT_EQ(model->weights().compute, ComputeType::int8);
  const auto audio = test::read_audio(test::audio_file(c.audio));

  const int n_mels = model->weights().dims.n_mels;
  const LogMel mel = compute_log_mel(audio, n_mels);
  std::vector<float> window(static_cast<std::size_t>(n_mels) * WINDOW_FRAMES);
  mel.window(0, std::min(WINDOW_FRAMES, mel.content_frames()), window.data());
  const std::size_t size = ENCODER_POSITIONS * static_cast<std::size_t>(model->weights().dims.d_model);
  const float* e = model->encoder().forward(window.data());
  const std::vector<float> enc(e, e + size);
  const float* fe = fmodel->encoder().forward(window.data());
  const std::vector<float> fenc(fe, fe + size);
  const auto want_enc = test::read_npy(ref / "encoder_output.npy");
  if (want_enc.data.size() != size) {
    ADD_FAILURE() << "encoder output of " << want_enc.data.size() << " values";
    return {0, 0};
  }
  EXPECT_LT(worst_relative(enc, want_enc.data), 2e-2);
  EXPECT_LT(rms_relative(enc, want_enc.data), 0.25 * rms_relative(fenc, want_enc.data));

  LoopTrace trace, ftrace;
  Transcription t = run_greedy(*model, audio, c.language, &trace);
  run_greedy(*fmodel, audio, c.language, &ftrace);
  const auto want_logits = test::read_npy(ref / "first_logits.npy");
  EXPECT_EQ(trace.first_logits.size(), want_logits.data.size());
  // One activation of the projection's input a step apart moves every logit
  // by about 3 % (seen with oneDNN's float products, with the AVX-512 kernels'
  // and with float32 attention summed in another order), so the logits get
  // only the absolute bound.
  EXPECT_LT(worst_relative(trace.first_logits, want_logits.data), 5e-2);

  std::ifstream in(ref / "result.json");
  const auto want = nlohmann::json::parse(in);
  EXPECT_EQ(t.info.language, want["language"].get<std::string>());
  if (trace.windows.empty()) {
    ADD_FAILURE() << "no windows";
    return {0, 0};
  }
  const auto first = want["windows"][0]["tokens"].get<std::vector<int>>();
  const std::size_t agree = common_prefix(trace.windows[0].tokens, first);
  const std::size_t float_agree = ftrace.windows.empty() ? 0 : common_prefix(ftrace.windows[0].tokens, first);
  std::printf("%s: first window %zu of %zu tokens as the reference (float32 engine: %zu)\n", c.name, agree,
              first.size(), float_agree);
  return {agree, float_agree};
}

// Greedy tokens agree until the first near-tie of two tokens on these
// random-weight models, where one activation rounded to the other side
// (float32 here, float64 there; or another backend's float rounding) picks
// the other, so whole windows agree only by luck. Over all fixtures the int8
// engine follows the int8 reference much further than the float32 engine does.
TEST(Int8Reference, MatchesTheNumpyInt8Implementation) {
  std::size_t agree = 0, float_agree = 0;
  for (const Case& c : CASES) {
    if (!have(test::reference_dir(c.name) / "result.json")) GTEST_SKIP() << "no reference output for " << c.name;
    SCOPED_TRACE(c.name);
    const auto [a, f] = check_against_reference(c);
    EXPECT_GE(a, 5u);
    agree += a;
    float_agree += f;
  }
  RecordProperty("common_tokens_int8_float32", std::to_string(agree) + " " + std::to_string(float_agree));
  EXPECT_GE(agree, 2 * float_agree);
}

// int8 against float32 on the same float models. Random weights make the
// logits of competing tokens close, so whole sequences may part after a
// near-tie; what must hold is that the first step's logits agree within the
// quantization error. The share of equal tokens is reported.
TEST(Int8VersusFloat32, FirstLogitsAgreeAndTokenAgreementIsReported) {
  std::size_t same = 0, total = 0;
  for (const char* name : {"ml1", "en2", "ml3", "v3m4", "ml5h"}) {
    const auto dir = test::model_dir(name);
    if (!have(dir / "model.bin")) GTEST_SKIP() << "no generated model";
    SCOPED_TRACE(name);
    auto f = load_model_internal(dir, {"cpu", ComputeType::float32, 2});
    auto q = load_model_internal(dir, {"cpu", ComputeType::int8, 2});
    for (const char* audio_name : {"short", "long"}) {
      const auto audio = test::read_audio(test::audio_file(audio_name));
      LoopTrace tf, tq;
      run_greedy(*f, audio, nullptr, &tf);
      run_greedy(*q, audio, nullptr, &tq);
      if (tq.windows.empty() || tf.windows.empty()) continue;
      // Language detection may pick another language on a near-tie; the
      // logits are comparable only under the same prompt.
      if (tq.windows[0].prompt == tf.windows[0].prompt) {
        EXPECT_LT(worst_relative(tq.first_logits, tf.first_logits), 5e-2) << audio_name;
      }
      for (std::size_t w = 0; w < std::min(tf.windows.size(), tq.windows.size()); ++w) {
        const auto& a = tf.windows[w].tokens;
        const auto& b = tq.windows[w].tokens;
        for (std::size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
          ++total;
          if (i < a.size() && i < b.size() && a[i] == b[i]) ++same;
        }
      }
    }
  }
  ASSERT_GT(total, 0u);
  const double agreement = static_cast<double>(same) / static_cast<double>(total);
  RecordProperty("int8_float32_token_agreement", std::to_string(agreement));
  std::printf("int8 vs float32: %zu of %zu tokens equal (%.1f %%)\n", same, total, 100.0 * agreement);
}

}  // namespace
}  // namespace nalfor::whisper
