/*
 * Checks how a model name is chosen from a setting and the machine's memory and processor count.
 * The choice takes its figures from callables, so most tests feed in fixed answers and only the
 * last one asks the real machine. Detection never throws: a failed query becomes zero, and zero
 * leads to the smallest model.
 */
#include "storage/model_choice.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

namespace storage = nalfor::storage;

namespace {

// Wraps two fixed figures as the queries a Machine holds. The lambdas capture by value, so they
// stay valid after this function returns.
storage::Machine machine(double ram_gib, int cpus) {
  return {[=] { return ram_gib; }, [=] { return cpus; }};
}

constexpr std::uint64_t GIB = 1073741824ull;

}  // namespace

TEST(ModelChoice, AutomaticPickByMemoryAndProcessors) {
  struct Case {
    double ram;
    int cpus;
    const char* model;
  };
  // Both figures must reach a tier: 8.0 GiB with 8 processors gives the large model, 16.0 GiB with
  // 4 gives small, and 3.9 GiB with 16 falls to tiny. The pairs 8.0 and 7.9, and 4.0 and 3.9, sit
  // on either side of the memory limits.
  const std::vector<Case> cases = {
      {16.0, 8, "large-v3-turbo"}, {8.0, 8, "large-v3-turbo"}, {16.0, 4, "small"}, {7.9, 12, "small"},
      {4.0, 2, "small"},           {4.0, 1, "tiny"},           {3.9, 16, "tiny"},  {0.0, 0, "tiny"},
      {64.0, 0, "tiny"},           {0.0, 64, "tiny"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(storage::resolve_model("auto", machine(c.ram, c.cpus)), c.model) << c.ram << " GiB, " << c.cpus;
  }
}

TEST(ModelChoice, WhatCountsAsAuto) {
  storage::Machine big = machine(32.0, 16);
  for (std::optional<std::string_view> value :
       {std::optional<std::string_view>(), std::optional<std::string_view>(""), std::optional<std::string_view>("auto"),
        std::optional<std::string_view>("AUTO"), std::optional<std::string_view>("  Auto \t")}) {
    EXPECT_EQ(storage::resolve_model(value, big), "large-v3-turbo") << value.value_or("<absent>");
  }
  // An explicit choice is honoured as written, only trimmed.
  EXPECT_EQ(storage::resolve_model("  Small ", big), "Small");
  EXPECT_EQ(storage::resolve_model("ggml-base.bin", big), "ggml-base.bin");
  EXPECT_EQ(storage::resolve_model("   ", big), "");
  // The whole word has to match; a name that merely starts with "auto" is an explicit choice.
  EXPECT_EQ(storage::resolve_model("autox", big), "autox");
}

TEST(ModelChoice, MemoryQueryFallsBackAndNeverFails) {
  // Makes a query that reports the given byte count, or no answer for nullopt.
  auto answer = [](std::optional<std::uint64_t> bytes) {
    return [=]() -> std::optional<std::uint64_t> { return bytes; };
  };
  auto throwing = []() -> std::optional<std::uint64_t> { throw std::runtime_error("no"); };
  EXPECT_DOUBLE_EQ(storage::detect_total_ram_gib({answer(16 * GIB), answer(1 * GIB)}), 16.0);
  // One and a half GiB must come out as 1.5, so the division may not round to whole GiB. The
  // second query may be null, as the first one has answered.
  EXPECT_DOUBLE_EQ(storage::detect_total_ram_gib({answer(GIB + GIB / 2), nullptr}), 1.5);
  EXPECT_DOUBLE_EQ(storage::detect_total_ram_gib({answer(std::nullopt), answer(8 * GIB)}), 8.0);
  // A query that throws counts as one without an answer, and the next is asked.
  EXPECT_DOUBLE_EQ(storage::detect_total_ram_gib({throwing, answer(4 * GIB)}), 4.0);
  EXPECT_DOUBLE_EQ(storage::detect_total_ram_gib({answer(std::nullopt), throwing}), 0.0);
  EXPECT_DOUBLE_EQ(storage::detect_total_ram_gib({nullptr, nullptr}), 0.0);
}

TEST(ModelChoice, ProcessorCountNeverFails) {
  EXPECT_EQ(storage::detect_cpu_count([] { return std::optional<unsigned>(12); }), 12);
  EXPECT_EQ(storage::detect_cpu_count([] { return std::optional<unsigned>(); }), 0);
  // The exception is turned into 0, the same result as no answer.
  EXPECT_EQ(storage::detect_cpu_count([]() -> std::optional<unsigned> { throw std::runtime_error("no"); }), 0);
}

TEST(ModelChoice, TheRealMachineAnswers) {
  // Whatever machine runs the tests has some memory and at least one processor.
  EXPECT_GT(storage::detect_total_ram_gib(), 0.1);
  EXPECT_GE(storage::detect_cpu_count(), 1);
  EXPECT_FALSE(storage::resolve_model("auto").empty());
}
