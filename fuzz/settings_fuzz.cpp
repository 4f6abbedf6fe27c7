// settings.json as read at start-up: whatever the bytes, loading gives a record
// that saves to a file which loads again to the same record.
#include <optional>

#include "fuzz_support.h"
#include "storage/settings.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace nalfor;
  std::optional<settings::Record> parsed = settings::parse_record(fuzz::as_text(data, size));
  const settings::Record merged = settings::merge_with_defaults(parsed ? *parsed : settings::Record::object());
  for (const auto& [key, value] : merged.items()) (void)settings::truthy(value);

  const std::string saved = settings::format_record(merged);
  for (char c : saved) fuzz::require(static_cast<unsigned char>(c) < 0x80, "the settings file is pure ASCII");
  std::optional<settings::Record> again = settings::parse_record(saved);
  fuzz::require(again.has_value(), "a saved settings file parses");
  fuzz::require(settings::merge_with_defaults(*again) == merged, "a saved settings file loads to the same record");
  return 0;
}
