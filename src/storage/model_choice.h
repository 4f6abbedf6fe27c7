#pragma once
// The automatic choice of the Whisper model by memory and processor count.
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace nalfor::storage {

// The "model" setting value that asks for the automatic choice.
inline constexpr std::string_view AUTO_MODEL = "auto";

struct AutoTier {
  double min_ram_gib;
  int min_cpus;
  std::string_view model;
};

// First match wins; the last row matches every machine.
inline constexpr std::array<AutoTier, 3> AUTO_TIERS{{
    {8.0, 8, "large-v3-turbo"},
    {4.0, 2, "small"},
    {0.0, 0, "tiny"},
}};

// The system's memory queries, in bytes; replaceable for tests. A query that
// answers nothing or throws counts as failed.
struct MemoryQueries {
  std::function<std::optional<std::uint64_t>()> primary;
  std::function<std::optional<std::uint64_t>()> fallback;
};
MemoryQueries system_memory_queries();

// Total physical memory in GiB (2^30 bytes), not rounded; 0.0 when it can't be
// determined. Never throws.
double detect_total_ram_gib();
double detect_total_ram_gib(const MemoryQueries& queries);

// Logical processors available to this process; 0 when unknown. Never throws.
int detect_cpu_count();
int detect_cpu_count(const std::function<std::optional<unsigned>()>& query);

// What the automatic choice looks at; the real machine by default.
struct Machine {
  std::function<double()> ram_gib;
  std::function<int()> cpu_count;
};
Machine system_machine();

// The model of the first tier the machine meets.
std::string_view pick_tier(double ram_gib, int cpus);

// The model to run for a "model" setting: for "auto" (any case, surrounding
// white space, or an absent or empty value) the automatic choice; otherwise
// the value trimmed, letter case kept.
std::string resolve_model(std::optional<std::string_view> value);
std::string resolve_model(std::optional<std::string_view> value, const Machine& machine);

// Whether a setting value asks for the automatic choice.
bool is_auto(std::optional<std::string_view> value);

}  // namespace nalfor::storage
