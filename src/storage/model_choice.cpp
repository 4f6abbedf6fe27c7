/*
 * Turns a "model" setting into the name of a model to run. resolve_model passes an explicit name
 * through, trimmed, and calls the two queries of a Machine only for the automatic choice, handing
 * their answers to pick_tier. Failed detection becomes 0, so it leads to the last tier instead of
 * an error.
 */
#include "storage/model_choice.h"

#include "platform/system_info.h"
#include "base/utf8.h"

namespace nalfor::storage {

namespace {

constexpr double BYTES_PER_GIB = 1073741824.0;

std::optional<std::uint64_t> ask(const std::function<std::optional<std::uint64_t>()>& query) {
  if (!query) return std::nullopt;
  try {
    return query();
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace

MemoryQueries system_memory_queries() {
  return {platform::total_physical_memory, platform::total_physical_memory_fallback};
}

double detect_total_ram_gib(const MemoryQueries& queries) {
  std::optional<std::uint64_t> bytes = ask(queries.primary);
  // A reported 0 bytes is an answer; only an empty or failed one gets here.
  if (!bytes) bytes = ask(queries.fallback);
  if (!bytes) return 0.0;
  return static_cast<double>(*bytes) / BYTES_PER_GIB;
}

double detect_total_ram_gib() { return detect_total_ram_gib(system_memory_queries()); }

int detect_cpu_count(const std::function<std::optional<unsigned>()>& query) {
  if (!query) return 0;
  try {
    std::optional<unsigned> count = query();
    // Counts above 1048576 are treated as unknown, so the cast below can't overflow.
    if (!count || *count > 1u << 20) return 0;
    return static_cast<int>(*count);
  } catch (...) {
    return 0;
  }
}

int detect_cpu_count() { return detect_cpu_count(platform::logical_processor_count); }

Machine system_machine() {
  return {[] { return detect_total_ram_gib(); }, [] { return detect_cpu_count(); }};
}

std::string_view pick_tier(double ram_gib, int cpus) {
  for (const AutoTier& tier : AUTO_TIERS) {
    // Both limits must hold: 16 GiB with 4 processors misses the first row and gives "small".
    if (ram_gib >= tier.min_ram_gib && cpus >= tier.min_cpus) return tier.model;
  }
  return AUTO_TIERS.back().model;  // unreachable while the last row is 0.0 and 0, but NaN-safe
}

bool is_auto(std::optional<std::string_view> value) {
  std::string_view given = value && !value->empty() ? *value : AUTO_MODEL;
  return base::ascii_lower(base::trim(given)) == AUTO_MODEL;
}

std::string resolve_model(std::optional<std::string_view> value, const Machine& machine) {
  // An absent value is automatic, so the dereference here has a value.
  if (!is_auto(value)) return std::string(base::trim(*value));
  return std::string(pick_tier(machine.ram_gib(), machine.cpu_count()));
}

std::string resolve_model(std::optional<std::string_view> value) { return resolve_model(value, system_machine()); }

}  // namespace nalfor::storage
