#include "storage/history.h"

#include <chrono>
#include <mutex>
#include <system_error>

#include "platform/file_replace.h"
#include "storage/json_file.h"
#include "storage/paths.h"
#include "base/utf8.h"

namespace nalfor::storage {
namespace fs = std::filesystem;

namespace {

// Serialises reading, adding and clearing, so that no reader meets a file
// this process is halfway through writing.
std::mutex& history_mutex() {
  static std::mutex mutex;
  return mutex;
}

// For adding: a file that exists but can't be read now (a scanner or a sync
// client holding it) is waited for briefly, and then the add fails rather than
// replacing the history with one entry.
std::vector<HistoryEntry> read_all_for_add(const fs::path& file) {
  FileRead found = read_json_file_patiently(file);
  if (found.state == FileState::unreadable) {
    throw fs::filesystem_error("cannot read history", file, found.error);
  }
  if (found.state != FileState::read) return {};
  return parse_history(found.bytes);
}

std::int64_t unix_now() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

std::vector<HistoryEntry> parse_history(std::string_view bytes) {
  std::optional<nlohmann::ordered_json> value = parse_json(bytes);
  if (!value || !value->is_array()) return {};
  std::vector<HistoryEntry> entries;
  entries.reserve(value->size());
  for (auto& element : *value) entries.push_back(std::move(element));
  return entries;
}

std::string format_history(const std::vector<HistoryEntry>& entries) {
  nlohmann::ordered_json array = nlohmann::ordered_json::array();
  for (const HistoryEntry& entry : entries) array.push_back(entry);
  return format_json(array, /*ascii_only=*/false);
}

std::vector<HistoryEntry> load_history(const fs::path& file) {
  std::lock_guard lock(history_mutex());
  std::optional<std::string> bytes = read_json_text(file);
  if (!bytes) return {};
  std::vector<HistoryEntry> entries = parse_history(*bytes);
  if (entries.size() > MAX_HISTORY_ENTRIES) entries.resize(MAX_HISTORY_ENTRIES);
  return entries;
}

std::vector<HistoryEntry> load_history() { return load_history(HISTORY_FILE()); }

void add_to_history(std::string_view text, const fs::path& file, std::int64_t now_unix_seconds) {
  std::string_view trimmed = base::trim(text);
  if (trimmed.empty()) return;
  std::lock_guard lock(history_mutex());
  std::vector<HistoryEntry> entries = read_all_for_add(file);
  HistoryEntry entry = HistoryEntry::object();
  entry["ts"] = now_unix_seconds;
  entry["text"] = std::string(trimmed);
  entries.insert(entries.begin(), std::move(entry));
  if (entries.size() > MAX_HISTORY_ENTRIES) entries.resize(MAX_HISTORY_ENTRIES);

  if (!file.parent_path().empty()) fs::create_directories(file.parent_path());
  // Through a temporary file and one atomic replace: a crash, a power cut or a
  // full disk mid-write leaves the previous history whole.
  fs::path temp = file;
  temp += ".tmp";
  platform::write_file_durably(temp, format_history(entries));
  platform::replace_file(temp, file);
}

void add_to_history(std::string_view text, const fs::path& file) { add_to_history(text, file, unix_now()); }

void add_to_history(std::string_view text) { add_to_history(text, HISTORY_FILE()); }

void clear_history(const fs::path& file) {
  std::lock_guard lock(history_mutex());
  std::error_code ec;
  fs::file_status status = fs::symlink_status(file, ec);
  if (!fs::exists(status)) return;
  if (fs::is_directory(status)) {
    throw fs::filesystem_error("cannot delete history", file, std::make_error_code(std::errc::is_a_directory));
  }
  fs::remove(file);  // throws with the system's reason
}

void clear_history() { clear_history(HISTORY_FILE()); }

std::string history_entry_text(const HistoryEntry& entry) {
  if (!entry.is_object()) return {};
  auto it = entry.find("text");
  if (it == entry.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

}  // namespace nalfor::storage
