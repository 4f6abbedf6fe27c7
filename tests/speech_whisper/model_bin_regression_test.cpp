// model.bin inputs that once made the reader misbehave.
#include <gtest/gtest.h>

#include "speech/whisper/model_files/model_bin.h"
#include "speech/whisper/whisper.h"
#include "test_support.h"

namespace nalfor::whisper {
namespace {

// Empty tensors: one whose other dimensions are huge made the element count
// overflow, and converting any empty float32 tensor copied from a null buffer.
TEST(ModelBinRegression, EmptyTensorWithHugeDimensionsHasNoElements) {
  ModelBin bin;
  bin.spec_name = "WhisperSpec";
  const auto dir = test::temp_folder("model_bin_regression");
  for (const auto& shape : std::vector<std::vector<std::int64_t>>{
           {0}, {3, 0}, {4294967295, 4294967295, 0}, {0, 4294967295, 4294967295}, {4294967295, 0, 4294967295, 4294967295}}) {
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
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace nalfor::whisper
