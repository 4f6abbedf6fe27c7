/*
 * Moves a failed recording into a folder of its own and then trims that folder to the newest few
 * WAV files. The move reports failure by throwing, while file errors during the trimming are
 * ignored, since the recording is already in place by then.
 */
#include "storage/failed_recordings.h"

#include <algorithm>
#include <system_error>
#include <utility>
#include <vector>

namespace nalfor::storage {
namespace fs = std::filesystem;

namespace {

void delete_all_but_newest(const fs::path& folder) {
  std::vector<std::pair<fs::file_time_type, fs::path>> recordings;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code entry_ec;
    if (it->path().extension() != ".wav" || !it->is_regular_file(entry_ec)) continue;
    fs::file_time_type written = fs::last_write_time(it->path(), entry_ec);  // fresh, not from the listing
    if (!entry_ec) recordings.emplace_back(written, it->path());
  }
  if (recordings.size() <= FAILED_RECORDINGS_KEPT) return;
  // Newest first, so with seven recordings the entries at 5 and 6 are deleted.
  std::sort(recordings.begin(), recordings.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  for (std::size_t i = FAILED_RECORDINGS_KEPT; i < recordings.size(); ++i) fs::remove(recordings[i].second, ec);
}

}  // namespace

fs::path keep_failed_recording(const fs::path& recording, const fs::path& folder) {
  fs::create_directories(folder);
  fs::path kept = folder / recording.filename();
  std::error_code ec;
  fs::rename(recording, kept, ec);
  if (ec) {
    // Another volume: copy, then delete the original.
    fs::copy_file(recording, kept, fs::copy_options::overwrite_existing);
    // Reached only once the copy has succeeded; if this delete fails, the recording simply exists
    // in both places.
    fs::remove(recording, ec);
  }
  delete_all_but_newest(folder);
  return kept;
}

}  // namespace nalfor::storage
