/*
 * Pins down how a model setting becomes an engine model name. resolve_model_name settles an absent
 * or "auto" setting from the Machine it is given, and to_engine_model_name then folds spelling
 * variants onto canonical names. The size lookup is keyed by those canonical names, so it has to
 * come last.
 */
#include "speech/model_names.h"

#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
#include <vector>

#include "speech/model_sizes.h"

using nalfor::speech::resolve_model_name;
using nalfor::speech::to_engine_model_name;

// Case and outer blanks don't count, and an unknown name falls back to "tiny" instead of failing.
// Only one ".bin" comes off: "base.bin.bin" leaves "base.bin", which is no known name.
TEST(ModelNames, CanonicalNames) {
  struct Case {
    std::optional<std::string_view> in;
    const char* out;
  };
  const std::vector<Case> cases = {
      {"ggml-large-v3-turbo-q5_0.bin", "large-v3-turbo"},
      {"GGML-BASE.EN.BIN", "base.en"},
      {"medium.bin", "medium"},
      {"ggml-medium", "tiny"},  // the prefix goes only together with ".bin"
      {"ggml-.bin", "tiny"},
      {"large", "large-v3"},
      {"turbo", "large-v3-turbo"},
      {"  Small ", "small"},
      {"Large-V2", "large-v2"},
      {"tiny.en", "tiny.en"},
      {"small.en.bin", "small.en"},
      {"large-v3-turbo-q5_0", "large-v3-turbo"},
      {"huge", "tiny"},
      {"base.bin.bin", "tiny"},
      {"", "tiny"},
      {std::nullopt, "tiny"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(to_engine_model_name(c.in), c.out) << c.in.value_or("<absent>");
  }
}

TEST(ModelNames, EveryAliasMapsToACanonicalNameWithASize) {
  std::set<std::string_view> canonical;
  for (const auto& [alias, name] : nalfor::speech::MODEL_ALIASES) {
    EXPECT_EQ(to_engine_model_name(alias), name);
    EXPECT_EQ(to_engine_model_name("ggml-" + std::string(alias) + ".bin"), name);
    canonical.insert(name);
  }
  EXPECT_EQ(canonical.size(), 12u);
  // Equal counts, together with a positive size for each canonical name below, rule out a size
  // entry that no alias leads to.
  EXPECT_EQ(nalfor::speech::APPROX_SIZE_MB.size(), canonical.size());
  for (std::string_view name : canonical) {
    EXPECT_GT(nalfor::speech::approx_size_mb(name), 0) << name;
  }
  EXPECT_EQ(nalfor::speech::approx_size_mb("small"), 485);
  EXPECT_EQ(nalfor::speech::approx_size_mb("large-v3-turbo"), 1620);
  // Sizes are found by exact canonical name only: "large" is an alias of "large-v3", so it gives
  // 0.
  EXPECT_EQ(nalfor::speech::approx_size_mb("large"), 0);
  EXPECT_EQ(nalfor::speech::approx_size_mb("Small"), 0);
}

TEST(ModelNames, TranscriberResolution) {
  nalfor::storage::Machine big{[] { return 16.0; }, [] { return 8; }};
  nalfor::storage::Machine broken{[]() -> double { throw std::runtime_error("no memory query"); }, [] { return 8; }};
  EXPECT_EQ(resolve_model_name(std::nullopt, big), "large-v3-turbo");
  EXPECT_EQ(resolve_model_name(" AUTO ", big), "large-v3-turbo");
  EXPECT_EQ(resolve_model_name("auto", broken), "tiny");
  // An explicit name is trimmed but keeps its case, and the throwing probe doesn't affect it.
  // Lower-casing is left to to_engine_model_name.
  EXPECT_EQ(resolve_model_name(" Small ", broken), "Small");
  EXPECT_EQ(to_engine_model_name(resolve_model_name(" Small ", big)), "small");
}
