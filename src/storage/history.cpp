#include "storage/history.h"

#include <chrono>
#include <fstream>
#include <mutex>
#include <system_error>

#include "storage/json_file.h"
#include "storage/paths.h"
#include "base/utf8.h"

namespace nalfor::history {
namespace fs = std::filesystem;

namespace {

// Serialises reading, adding and clearing, so that no reader meets a file
// this process is halfway through writing.
std::mutex& history_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::vector<Entry> read_all(const fs::path& file) {
  std::optional<std::string> bytes = json_file::read(file);
  if (!bytes) return {};
  return _parse(*bytes);
}

std::int64_t unix_now() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

std::vector<Entry> _parse(std::string_view bytes) {
  std::optional<nlohmann::ordered_json> value = json_file::parse(bytes);
  if (!value || !value->is_array()) return {};
  std::vector<Entry> entries;
  entries.reserve(value->size());
  for (auto& element : *value) entries.push_back(std::move(element));
  return entries;
}

std::string _format(const std::vector<Entry>& entries) {
  nlohmann::ordered_json array = nlohmann::ordered_json::array();
  for (const Entry& entry : entries) array.push_back(entry);
  return json_file::format(array, /*ascii_only=*/false);
}

std::vector<Entry> load(const fs::path& file) {
  std::lock_guard lock(history_mutex());
  std::vector<Entry> entries = read_all(file);
  if (entries.size() > MAX_ENTRIES) entries.resize(MAX_ENTRIES);
  return entries;
}

std::vector<Entry> load() { return load(paths::HISTORY_FILE()); }

void add(std::string_view text, const fs::path& file, std::int64_t now_unix_seconds) {
  std::string_view trimmed = base::trim(text);
  if (trimmed.empty()) return;
  std::lock_guard lock(history_mutex());
  std::vector<Entry> entries = read_all(file);
  Entry entry = Entry::object();
  entry["ts"] = now_unix_seconds;
  entry["text"] = std::string(trimmed);
  entries.insert(entries.begin(), std::move(entry));
  if (entries.size() > MAX_ENTRIES) entries.resize(MAX_ENTRIES);

  if (!file.parent_path().empty()) fs::create_directories(file.parent_path());
  std::string bytes = _format(entries);
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  if (!out) {
    throw fs::filesystem_error("cannot write history", file, std::make_error_code(std::errc::io_error));
  }
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) throw fs::filesystem_error("cannot write history", file, std::make_error_code(std::errc::io_error));
}

void add(std::string_view text, const fs::path& file) { add(text, file, unix_now()); }

void add(std::string_view text) { add(text, paths::HISTORY_FILE()); }

void clear(const fs::path& file) {
  std::lock_guard lock(history_mutex());
  std::error_code ec;
  fs::file_status status = fs::symlink_status(file, ec);
  if (!fs::exists(status)) return;
  if (fs::is_directory(status)) {
    throw fs::filesystem_error("cannot delete history", file, std::make_error_code(std::errc::is_a_directory));
  }
  fs::remove(file);  // throws with the system's reason
}

void clear() { clear(paths::HISTORY_FILE()); }

std::string entry_text(const Entry& entry) {
  if (!entry.is_object()) return {};
  auto it = entry.find("text");
  if (it == entry.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

}  // namespace nalfor::history
