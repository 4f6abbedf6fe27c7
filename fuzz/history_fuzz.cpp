// history.json: whatever the bytes, the entries kept after an addition are
// written in a form that reads back to the same entries.
#include <vector>

#include "fuzz_support.h"
#include "storage/history.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace nalfor;
  std::vector<storage::HistoryEntry> entries = storage::parse_history(fuzz::as_text(data, size));
  for (const auto& entry : entries) (void)storage::history_entry_text(entry);

  storage::HistoryEntry newest = storage::HistoryEntry::object();
  newest["ts"] = 1700000000;
  newest["text"] = "hello";
  entries.insert(entries.begin(), newest);
  if (entries.size() > storage::MAX_HISTORY_ENTRIES) entries.resize(storage::MAX_HISTORY_ENTRIES);

  const std::string written = storage::format_history(entries);
  fuzz::require(fuzz::valid_utf8(written), "the history file is UTF-8");
  const std::vector<storage::HistoryEntry> again = storage::parse_history(written);
  fuzz::require(again == entries, "a written history reads back to the same entries");
  return 0;
}
