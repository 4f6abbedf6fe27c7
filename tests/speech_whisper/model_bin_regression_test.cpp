// model.bin inputs that once made the reader misbehave.
#include <gtest/gtest.h>

#include "speech/whisper/model_files/model_bin.h"
#include "speech/whisper/whisper.h"
#include "support/scratch_dir.h"
#include "test_support.h"

namespace nalfor::whisper {
namespace {

// Empty tensors: one whose other dimensions are huge made the element count
// overflow, and converting any empty float32 tensor copied from a null buffer.
TEST(ModelBinRegression, EmptyTensorWithHugeDimensionsHasNoElements) {
  ModelBin bin;
  bin.spec_name = "WhisperSpec";
  const test_support::ScratchDir dir("model_bin_regression");
  for (const auto& shape : std::vector<std::vector<std::int64_t>>{{0},
                                                                  {3, 0},
                                                                  {4294967295, 4294967295, 0},
                                                                  {0, 4294967295, 4294967295},
                                                                  {4294967295, 0, 4294967295, 4294967295}}) {
    RawVariable v;
    v.shape = shape;
    bin.variables["empty"] = v;
    const auto file = dir / "model.bin";
    test::write_file(file, test::write_model_bin(bin, 6));

    const ModelBin read = read_model_bin(file);
    const RawVariable& got = read.get("empty");
    EXPECT_EQ(got.shape, shape);
    EXPECT_EQ(got.elements(), 0);
    EXPECT_TRUE(read.to_float("empty").empty());
    EXPECT_THROW(read.scalar("empty"), EngineError);
  }
}

// A chain of quantized scales ("w", "w_scale", "w_scale_scale", ...) made the
// conversion recurse once per link; a scale must be stored as floats.
TEST(ModelBinRegression, QuantizedScaleIsRefused) {
  ModelBin bin;
  bin.spec_name = "WhisperSpec";
  RawVariable weight;
  weight.shape = {1, 2};
  weight.dtype = DType::INT8;
  weight.bytes = {1, 2};
  RawVariable scale;
  scale.shape = {1};
  scale.dtype = DType::INT8;
  scale.bytes = {4};
  RawVariable scale_of_scale;
  scale_of_scale.shape = {1};
  scale_of_scale.bytes = {0, 0, 128, 63};  // 1.0f
  bin.variables["w"] = weight;
  bin.variables["w_scale"] = scale;
  bin.variables["w_scale_scale"] = scale_of_scale;
  const test_support::ScratchDir dir("model_bin_scale");
  const auto file = dir / "model.bin";
  test::write_file(file, test::write_model_bin(bin, 6));

  const ModelBin read = read_model_bin(file);
  try {
    read.to_float("w");
    ADD_FAILURE() << "a quantized scale was accepted";
  } catch (const EngineError& e) {
    EXPECT_NE(std::string(e.what()).find("w_scale' is itself quantized"), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace nalfor::whisper
