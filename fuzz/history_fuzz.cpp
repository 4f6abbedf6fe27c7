// history.json: whatever the bytes, the entries kept after an addition are
// written in a form that reads back to the same entries.
#include <vector>

#include "fuzz_support.h"
#include "storage/history.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace nalfor;
  std::vector<history::Entry> entries = history::parse_entries(fuzz::as_text(data, size));
  for (const auto& entry : entries) (void)history::entry_text(entry);

  history::Entry newest = history::Entry::object();
  newest["ts"] = 1700000000;
  newest["text"] = "hello";
  entries.insert(entries.begin(), newest);
  if (entries.size() > history::MAX_ENTRIES) entries.resize(history::MAX_ENTRIES);

  const std::string written = history::format_entries(entries);
  fuzz::require(fuzz::valid_utf8(written), "the history file is UTF-8");
  const std::vector<history::Entry> again = history::parse_entries(written);
  fuzz::require(again == entries, "a written history reads back to the same entries");
  return 0;
}
