// settings.json as read at start-up: whatever the bytes, loading gives a record
// that saves to a file which loads again to the same record.
#include <optional>

#include "fuzz_support.h"
#include "storage/settings.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace nalfor;
  std::optional<storage::SettingsJson> parsed = storage::parse_settings(fuzz::as_text(data, size));
  const storage::SettingsJson merged = storage::merge_with_defaults(parsed ? *parsed : storage::SettingsJson::object());
  for (const auto& [key, value] : merged.items()) (void)storage::truthy(value);

  const std::string saved = storage::format_settings(merged);
  for (char c : saved) fuzz::require(static_cast<unsigned char>(c) < 0x80, "the settings file is pure ASCII");
  std::optional<storage::SettingsJson> again = storage::parse_settings(saved);
  fuzz::require(again.has_value(), "a saved settings file parses");
  fuzz::require(storage::merge_with_defaults(*again) == merged, "a saved settings file loads to the same record");
  return 0;
}
