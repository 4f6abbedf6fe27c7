// Reading model directories: every layout the format allows, and a clear error
// naming the file and the defect for every broken one.
#include <bit>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <list>

#include "speech/whisper/model_files/model_bin.h"
#include "speech/whisper/model_files/model_config.h"
#include "speech/whisper/model_files/weights.h"
#include "speech/whisper/ops/half.h"
#include "speech/whisper/ops/widen.h"
#include "speech/whisper/whisper.h"
#include "support/scratch_dir.h"
#include "test_support.h"

namespace nalfor::whisper {
namespace {

namespace fs = std::filesystem;

// Fixture for tests that start from a generated model. Tests that need a damaged or rewritten
// model work on a fresh copy, so the generated directory is only ever read.
class ModelFiles : public ::testing::Test {
 protected:
  // Calling GTEST_SKIP here keeps the test body from running, so the bodies may assume that
  // model.bin exists.
  void SetUp() override {
    source_ = test::model_dir("ml1");
    if (!test::have(source_ / "model.bin")) GTEST_SKIP() << "no generated model";
  }

  // A copy of the generated model directory whose model.bin is `bin` written
  // in `version`, possibly cut to `keep` bytes.
  fs::path with_model_bin(const ModelBin& bin, std::uint32_t version = 6, std::size_t keep = SIZE_MAX) {
    fs::path dir = copy_dir();
    auto bytes = test::write_model_bin(bin, version);
    // Only shortens: the default `keep` of SIZE_MAX, or any value past the end, leaves the bytes
    // whole.
    if (keep < bytes.size()) bytes.resize(keep);
    test::write_file(dir / "model.bin", bytes);
    return dir;
  }

  // Each call makes a new directory, so cases within one test can't affect each other. Files the
  // source lacks are passed over, and preprocessor_config.json is not in the list: a test that
  // needs one writes its own.
  fs::path copy_dir() {
    const fs::path dir = dirs_.emplace_back("model").path();
    for (const char* f : {"config.json", "vocabulary.json", "model.bin"}) {
      if (test::have(source_ / f)) fs::copy_file(source_ / f, dir / f);
    }
    return dir;
  }

  // The load fails with an EngineError whose message names `file` and says `defect`.
  static void expect_load_error(const fs::path& dir, const std::string& file, const std::string& defect) {
    // Only EngineError is caught. Any other exception leaves the helper and fails the test, so a
    // stray standard library error does not count as a clear one.
    try {
      load_model(dir, {"cpu", ComputeType::float32, 1});
      ADD_FAILURE() << "loaded despite: " << defect;
    } catch (const EngineError& e) {
      const std::string msg = e.what();
      EXPECT_NE(msg.find(file), std::string::npos) << msg;
      EXPECT_NE(msg.find(defect), std::string::npos) << msg;
    }
  }

  fs::path source_;
  // Owns the scratch directories until the fixture is destroyed, because copy_dir() hands out bare
  // paths into them. A list never relocates its elements, so adding one leaves the earlier ones in
  // place.
  std::list<test_support::ScratchDir> dirs_;
};

TEST_F(ModelFiles, ReadsTheGeneratedModelWithDimensionsFromTheFile) {
  ModelBin bin = read_model_bin(source_ / "model.bin");
  EXPECT_EQ(bin.binary_version, 6u);
  EXPECT_EQ(bin.spec_name, "WhisperSpec");
  EXPECT_EQ(bin.aliases.at("decoder/projection/weight"), "decoder/embeddings/weight");
  WhisperWeights w = build_weights(bin);
  EXPECT_EQ(w.dims.d_model, 64);
  EXPECT_EQ(w.dims.n_mels, 80);
  EXPECT_EQ(w.dims.encoder_layers, 2);
  EXPECT_EQ(w.dims.decoder_layers, 2);
  EXPECT_EQ(w.dims.encoder_heads, 4);
  EXPECT_EQ(w.dims.ffn, 256);
  EXPECT_EQ(w.dims.vocab, 51865);
  EXPECT_EQ(w.dims.text_positions, 448);
  EXPECT_TRUE(w.projection.empty());  // tied: shares the embedding
}

// Older binary versions and every stored data type give the same weights
// (within the type's precision).
TEST_F(ModelFiles, ReadsEveryVersionAndDataType) {
  const ModelBin original = read_model_bin(source_ / "model.bin");
  // The one tensor compared value by value, and the only one that the integer conversions below
  // quantize.
  const std::string probe = "decoder/layer_0/ffn/linear_0/weight";
  const std::vector<float> want = original.to_float(probe);

  // Returns a copy of the original with its float32 variables stored as `to`. The 16-bit float
  // types convert all of them, the integer types only the probe, and FLOAT32 none. Values are read
  // from `original`, not from the copy being changed.
  auto convert = [&](DType to) {
    ModelBin b = original;
    for (auto& [name, v] : b.variables) {
      // The loop adds "_scale" entries to the map it is walking. They don't exist in `original`,
      // so the count test skips them if the walk reaches them; otherwise the float scales would be
      // converted too.
      if (v.dtype != DType::FLOAT32 || !original.variables.count(name)) continue;
      std::vector<float> f = original.to_float(name);
      std::vector<std::uint8_t> bytes;
      if (to == DType::FLOAT16 || to == DType::BFLOAT16) {
        for (float x : f) {
          std::uint32_t bits;
          std::memcpy(&bits, &x, 4);
          std::uint16_t h;
          if (to == DType::BFLOAT16) {
            // Keeps the top 16 bits, rounding to nearest with ties to even: the lowest kept bit
            // decides a tie. 0x3F808000 becomes 0x3F80, while 0x3F818000 becomes 0x3F82.
            h = static_cast<std::uint16_t>((bits + 0x7FFF + ((bits >> 16) & 1)) >> 16);
          } else {  // weights here are small normal numbers: no subnormal handling needed
            const std::uint32_t sign = (bits >> 16) & 0x8000;
            // Moves the exponent from float32's bias of 127 to half's bias of 15. For 1.0f this
            // gives 127 - 127 + 15 = 15, and the final value is 15 << 10 = 0x3C00.
            const int exp = static_cast<int>((bits >> 23) & 0xFF) - 127 + 15;
            // Half keeps 10 of the 23 mantissa bits, so 13 are dropped. Adding 0x1000, half of the
            // lowest kept bit, turns the later shift into rounding.
            std::uint32_t mant = (bits & 0x7FFFFF) + 0x1000;
            int e = exp;
            // Rounding carried out of the mantissa, as for 0x7FFFFF + 0x1000: the value is now the
            // next power of two, with a zero mantissa and an exponent one higher.
            if (mant & 0x800000) {
              mant = 0;
              ++e;
            }
            // An exponent of zero or less is below half's normal range and is written as a zero
            // that keeps its sign.
            h = e <= 0 ? static_cast<std::uint16_t>(sign) : static_cast<std::uint16_t>(sign | (e << 10) | (mant >> 13));
          }
          // Low byte first, the order the bulk widening test below also uses.
          bytes.push_back(static_cast<std::uint8_t>(h));
          bytes.push_back(static_cast<std::uint8_t>(h >> 8));
        }
      } else if ((to == DType::INT8 || to == DType::INT16) && name == probe) {
        const std::int64_t rows = v.shape[0], cols = v.elements() / rows;
        // INT8 gets one scale per row, INT16 a single scale for the whole tensor.
        std::vector<float> scales(to == DType::INT8 ? rows : 1);
        float amax_all = 0.0f;
        for (float x : f) amax_all = std::max(amax_all, std::fabs(x));
        for (std::int64_t r = 0; r < rows; ++r) {
          float amax = 0.0f;
          for (std::int64_t c = 0; c < cols; ++c) amax = std::max(amax, std::fabs(f[r * cols + c]));
          // Maps the row's largest magnitude to 127. A row peaking at 0.5 gets scale 254, so 0.25
          // is stored as 63.5 rounded to 64 and reads back as 64 / 254, about 0.252.
          if (to == DType::INT8) scales[r] = 127.0f / amax;
        }
        if (to == DType::INT16) scales[0] = 1024.0f / amax_all;
        for (std::int64_t i = 0; i < v.elements(); ++i) {
          const float s = to == DType::INT8 ? scales[i / cols] : scales[0];
          // The stored integer is value times scale, so the reader has to divide by the scale.
          // Rounding costs at most half a step, 1/254 of the row's peak for INT8 and 1/2048 of the
          // tensor's for INT16, within the tolerances below.
          const long q = std::lround(f[i] * s);
          // Two's complement, low byte first: -3 is stored as FD for INT8 and as FD FF for INT16.
          bytes.push_back(static_cast<std::uint8_t>(q));
          if (to == DType::INT16) bytes.push_back(static_cast<std::uint8_t>(q >> 8));
        }
        RawVariable sv;
        sv.shape = {static_cast<std::int64_t>(scales.size())};
        sv.bytes.resize(scales.size() * 4);
        std::memcpy(sv.bytes.data(), scales.data(), sv.bytes.size());
        // The INT16 scale is a true scalar of rank 0, not a vector of length 1. An empty shape
        // still means one element, so the 4 bytes stay right.
        if (to == DType::INT16) sv.shape = {};
        b.variables[name + "_scale"] = sv;
      } else {
        // Leaves the variable as it was, before its dtype or bytes are touched.
        continue;
      }
      v.dtype = to;
      v.bytes = std::move(bytes);
    }
    return b;
  };

  struct Variant {
    const char* what;
    std::uint32_t version;
    DType dtype;
    double tolerance;  // relative to the tensor's largest value
  };
  const Variant variants[] = {
      {"version 6 float32", 6, DType::FLOAT32, 0.0},
      {"version 5 float16", 5, DType::FLOAT16, 1e-3},
      {"version 4 bfloat16", 4, DType::BFLOAT16, 8e-3},
      {"version 6 int8 with scales", 6, DType::INT8, 1.0 / 127},
      {"version 6 int16 with a scale", 6, DType::INT16, 1.0 / 1024},
      {"version 3 (item sizes)", 3, DType::FLOAT32, 0.0},
  };
  float amax = 0.0f;
  for (float x : want) amax = std::max(amax, std::fabs(x));
  for (const auto& v : variants) {
    SCOPED_TRACE(v.what);
    fs::path dir = with_model_bin(convert(v.dtype), v.version);
    ModelBin read = read_model_bin(dir / "model.bin");
    std::vector<float> got = read.to_float(probe);
    // Fatal on purpose: the loop below indexes `want` with the size of `got`.
    ASSERT_EQ(got.size(), want.size());
    double worst = 0.0;
    for (std::size_t i = 0; i < got.size(); ++i)
      worst = std::max(worst, static_cast<double>(std::fabs(got[i] - want[i])));
    EXPECT_LE(worst, v.tolerance * amax);
    if (v.version >= 3) {
      // Reading one tensor back is not enough: the converted file must also build a whole float32
      // model.
      EXPECT_NO_THROW(load_model(dir, {"cpu", ComputeType::float32, 1}));
    }
  }
}

TEST_F(ModelFiles, UnknownExtraVariablesAreTolerated) {
  ModelBin bin = read_model_bin(source_ / "model.bin");
  RawVariable extra;
  extra.shape = {2};
  // Two float32 values take 8 bytes. The size must agree with the shape, or the reader would
  // reject the file for that rather than show that it accepts the unknown name.
  extra.bytes.assign(8, 0);
  bin.variables["decoder/some_future_attribute"] = extra;
  EXPECT_NO_THROW(load_model(with_model_bin(bin), {"cpu", ComputeType::float32, 1}));
}

TEST_F(ModelFiles, EveryDefectIsAClearError) {
  const ModelBin good = read_model_bin(source_ / "model.bin");
  struct Defect {
    const char* what;
    // A function, so that each broken directory is built only when its case runs. The lambdas
    // capture locals by reference and must run inside this test.
    std::function<fs::path()> make;
    const char* file;
    const char* message;
  };
  // Size of the intact file, used to place the cuts: half of it ends amid the variables, and five
  // bytes short ends inside the alias table, which comes last.
  const std::size_t full = test::write_model_bin(good, 6).size();
  const Defect defects[] = {
      {"missing model.bin",
       [&] {
         auto d = copy_dir();
         fs::remove(d / "model.bin");
         return d;
       },
       "model.bin", "missing file"},
      {"missing vocabulary",
       [&] {
         auto d = copy_dir();
         fs::remove(d / "vocabulary.json");
         return d;
       },
       "vocabulary", "missing file"},
      {"unknown version", [&] { return with_model_bin(good, 7); }, "model.bin", "unsupported binary version 7"},
      {"truncated header", [&] { return with_model_bin(good, 6, 3); }, "model.bin", "truncated"},
      {"truncated data", [&] { return with_model_bin(good, 6, full / 2); }, "model.bin", "truncated"},
      {"truncated alias table", [&] { return with_model_bin(good, 6, full - 5); }, "model.bin", "truncated"},
      {"wrong shape",
       [&] {
         ModelBin b = good;
         auto& v = b.variables.at("decoder/layer_1/ffn/linear_1/weight");
         // Swapping the dimensions keeps the element count, so the byte count still fits and only
         // the check against the model's dimensions can object.
         v.shape = {v.shape[1], v.shape[0]};
         return with_model_bin(b);
       },
       "model.bin", "'decoder/layer_1/ffn/linear_1/weight' has shape [256, 64], expected [64, 256]"},
      {"missing variable",
       [&] {
         ModelBin b = good;
         b.variables.erase("encoder/layer_1/ffn/layer_norm/beta");
         return with_model_bin(b);
       },
       "model.bin", "missing variable 'encoder/layer_1/ffn/layer_norm/beta'"},
      {"missing int8 scale",
       [&] {
         ModelBin b = good;
         auto& v = b.variables.at("encoder/conv2/weight");
         v.dtype = DType::INT8;
         // INT8 takes one byte per element where float32 took four. Without this cut the size
         // mismatch would be reported instead of the missing scale.
         v.bytes.resize(v.bytes.size() / 4);
         return with_model_bin(b);
       },
       "model.bin", "missing variable 'encoder/conv2/weight_scale'"},
      {"vocabulary size differs",
       [&] {
         auto d = copy_dir();
         // Holds the special tokens so that the token count is what fails. The temporary stream
         // closes at the end of the statement, so the file is complete before it is loaded.
         std::ofstream(d / "vocabulary.json")
             << R"(["<|endoftext|>", "<|startoftranscript|>", "<|translate|>", "<|transcribe|>", "<|startoflm|>", "<|startofprev|>", "<|nocaptions|>", "<|notimestamps|>", "<|0.00|>"])";
         return d;
       },
       "vocabulary.json", "9 tokens, but the model has 51865"},
      {"vocabulary without specials",
       [&] {
         auto d = copy_dir();
         // Two tokens also differ from the model's 51865, yet the expected message is about the
         // missing special token, so this case also pins which check comes first.
         std::ofstream(d / "vocabulary.json") << R"(["a", "b"])";
         return d;
       },
       "vocabulary", "no '<|endoftext|>' token"},
      {"broken config.json",
       [&] {
         auto d = copy_dir();
         std::ofstream(d / "config.json") << "{\"suppress_ids\": [1, ";
         return d;
       },
       "config.json", "not valid JSON"},
      {"mel count mismatch",
       [&] {
         auto d = copy_dir();
         // The generated model has 80 mel bins, so 128 contradicts it.
         std::ofstream(d / "preprocessor_config.json") << R"({"feature_size": 128})";
         return d;
       },
       "preprocessor_config.json", "feature_size 128"},
  };
  for (const auto& d : defects) {
    SCOPED_TRACE(d.what);
    expect_load_error(d.make(), d.file, d.message);
  }
}

// Size fields larger than the file must fail before any allocation.
TEST_F(ModelFiles, HugeSizeFieldsFailWithoutAllocating) {
  const ModelBin good = read_model_bin(source_ / "model.bin");
  auto bytes = test::write_model_bin(good, 6);
  // Offset of the variable count: a 4-byte version, a 2-byte name length, the 11 characters, one
  // closing byte and another 4-byte field, which makes 22. It has to follow the layout that
  // write_model_bin produces.
  const std::size_t count_at = 4 + 2 + std::string("WhisperSpec").size() + 1 + 4;
  struct Patch {
    const char* what;
    std::size_t at;
    std::uint32_t value;
    const char* message;
  };
  // The first variable record: name, rank, dims, dtype, byte count.
  const std::string first = good.variables.begin()->first;
  // Skips the 4-byte count, then the record's 2-byte name length, the name and its closing byte.
  // This relies on the writer emitting variables in map order.
  const std::size_t rank_at = count_at + 4 + 2 + first.size() + 1;
  const std::size_t rank = good.variables.begin()->second.shape.size();
  // One byte of rank, 4 bytes per dimension and one byte of dtype come first, so a rank of 2 puts
  // the byte count 10 bytes after the rank.
  const std::size_t nbytes_at = rank_at + 1 + 4 * rank + 1;
  const Patch patches[] = {
      {"variable count", count_at, 0xFFFFFFFFu, "exceeds the file's size"},
      {"dimension", rank_at + 1, 0xFFFFFFFFu, "its shape needs"},
      {"byte count", nbytes_at, 0xFFFFFFF0u, "bytes, its shape needs"},
  };
  for (const auto& p : patches) {
    SCOPED_TRACE(p.what);
    // With rank 0 there would be no dimension to patch, and the "dimension" case would overwrite
    // the dtype and byte count instead.
    ASSERT_GT(rank, 0u);
    // A fresh copy for each case, so that only one field is wrong at a time.
    auto b = bytes;
    for (int i = 0; i < 4; ++i) b[p.at + i] = static_cast<std::uint8_t>(p.value >> (8 * i));
    fs::path dir = copy_dir();
    test::write_file(dir / "model.bin", b);
    expect_load_error(dir, "model.bin", p.message);
  }
}

TEST_F(ModelFiles, UnsupportedComputeTypeAndDeviceFailCleanly) {
  // The directory is valid and the next call's device is supported, so each call has just one
  // reason to fail.
  EXPECT_THROW(load_model(source_, {"cuda", ComputeType::float32, 1}), EngineError);
  EXPECT_THROW(load_model(source_ / "nowhere", {"cpu", ComputeType::float32, 1}), EngineError);
}

TEST(Vocabulary, TextFormStripsCarriageReturnsOnlyWhenEveryLineHasOne) {
  const test_support::ScratchDir dir("vocab");
  // Binary mode keeps the line endings exactly as written; text mode on Windows would turn each \n
  // into \r\n.
  std::ofstream(dir / "vocabulary.txt", std::ios::binary) << "a\r\nb\r\nc\r\n";
  EXPECT_EQ(read_vocabulary(dir), (std::vector<std::string>{"a", "b", "c"}));
  std::ofstream(dir / "vocabulary.txt", std::ios::binary | std::ios::trunc) << "a\r\nb\nc\n";
  // With mixed endings the \r is taken as part of the token, so "a\r" must survive.
  EXPECT_EQ(read_vocabulary(dir), (std::vector<std::string>{"a\r", "b", "c"}));
}

TEST(Half, ConvertsNormalSubnormalAndSpecialValues) {
  EXPECT_EQ(half_to_float(0x3C00), 1.0f);
  EXPECT_EQ(half_to_float(0xC000), -2.0f);
  // The largest finite half: exponent 30 and a full mantissa give (1 + 1023/1024) * 2^15 = 65504.
  EXPECT_EQ(half_to_float(0x7BFF), 65504.0f);
  // The smallest subnormal: one mantissa step of 2^-10 at the fixed exponent 2^-14.
  EXPECT_EQ(half_to_float(0x0001), std::ldexp(1.0f, -24));
  EXPECT_TRUE(std::isinf(half_to_float(0x7C00)));
  EXPECT_TRUE(std::isnan(half_to_float(0x7E00)));
  EXPECT_EQ(bfloat16_to_float(0x3F80), 1.0f);
}

TEST(Half, BulkWideningMatchesTheScalarFormBitForBitForEveryPattern) {
  std::vector<std::uint8_t> bytes(2 * 65536);
  // The counter is wider than 16 bits because a uint16_t would wrap to 0 and never reach 65536.
  for (std::uint32_t h = 0; h < 65536; ++h) {
    bytes[2 * h] = static_cast<std::uint8_t>(h & 0xff);
    bytes[2 * h + 1] = static_cast<std::uint8_t>(h >> 8);
  }
  std::vector<float> half(65536), bf(65536);
  widen_half(bytes.data(), 65536, half.data());
  widen_bfloat16(bytes.data(), 65536, bf.data());
  for (std::uint32_t h = 0; h < 65536; ++h) {
    const auto u = static_cast<std::uint16_t>(h);
    // Compares bit patterns, since NaN is unequal to itself and -0.0f equals 0.0f. This also pins
    // NaN payloads and the sign of zero.
    ASSERT_EQ(std::bit_cast<std::uint32_t>(half[h]), std::bit_cast<std::uint32_t>(half_to_float(u))) << std::hex << h;
    ASSERT_EQ(std::bit_cast<std::uint32_t>(bf[h]), std::bit_cast<std::uint32_t>(bfloat16_to_float(u))) << std::hex << h;
  }
}

}  // namespace
}  // namespace nalfor::whisper
