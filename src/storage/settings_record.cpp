/*
 * Keeps one settings record in memory for several threads and in step with its file. Readers copy
 * values out under mutex_, while saving and reloading are serialised by save_mutex_. That lock is
 * taken first, and the other two are then held briefly, one after the other. A stamp of the file's
 * time and size tells this record's own writes from outside edits.
 */
#include "storage/settings_record.h"

#include <fstream>
#include <iterator>
#include <utility>

#include "storage/paths.h"

namespace nalfor::storage {
namespace fs = std::filesystem;

// An object is taken as given, without merging in defaults. No stamp is set, so the first set or
// reload_if_edited reads the file if it exists.
SettingsRecord::SettingsRecord(SettingsJson values, fs::path file)
    : values_(values.is_object() ? std::move(values) : DEFAULT_SETTINGS()),
      file_(file.empty() ? SETTINGS_FILE() : std::move(file)) {}

// Mutexes can't be moved, so the new record gets fresh ones. The path and unusable_ are moved
// without a lock, so no other thread may be using the source.
SettingsRecord::SettingsRecord(SettingsRecord&& other) noexcept
    : values_([&] {
        std::lock_guard lock(other.mutex_);
        return std::move(other.values_);
      }()),
      file_(std::move(other.file_)),
      unusable_(std::move(other.unusable_)),
      synced_([&] {
        std::lock_guard lock(other.stamp_mutex_);
        return other.synced_;
      }()) {}

SettingsRecord SettingsRecord::load(fs::path file) {
  if (file.empty()) file = SETTINGS_FILE();
  LoadedSettings loaded = load_settings_reporting(file);
  SettingsRecord record(std::move(loaded.record), std::move(file));
  record.unusable_ = std::move(loaded.unusable);
  record.synced_ = stamp_of(record.file_);
  return record;
}

nlohmann::ordered_json SettingsRecord::get(std::string_view key) const {
  std::lock_guard lock(mutex_);
  auto it = values_.find(key);
  return it == values_.end() ? nlohmann::ordered_json() : *it;
}

std::optional<nlohmann::ordered_json> SettingsRecord::find(std::string_view key) const {
  std::lock_guard lock(mutex_);
  auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  return *it;
}

std::string SettingsRecord::get_string(std::string_view key, std::string_view fallback) const {
  std::lock_guard lock(mutex_);
  auto it = values_.find(key);
  if (it == values_.end() || !it->is_string()) return std::string(fallback);
  return it->get<std::string>();
}

void SettingsRecord::set(std::string_view key, nlohmann::ordered_json value) {
  // This must come before the lock below: it takes mutex_ itself, and std::mutex is not recursive.
  reload_if_edited();
  std::lock_guard lock(mutex_);
  values_[std::string(key)] = std::move(value);
}

SettingsJson SettingsRecord::snapshot() const {
  std::lock_guard lock(mutex_);
  return values_;
}

void SettingsRecord::save() const {
  std::lock_guard saving(save_mutex_);
  // The copy is taken under the record's lock; the disk is written without it,
  // so readers never wait for the disk.
  save_settings(snapshot(), file_);
  // Without a new stamp the next reload would take this save for an outside edit. A failed save
  // throws earlier and leaves the old stamp.
  std::lock_guard stamp(stamp_mutex_);
  synced_ = stamp_of(file_);
}

std::optional<SettingsRecord::Stamp> SettingsRecord::stamp_of(const fs::path& file) {
  std::error_code error;
  auto time = fs::last_write_time(file, error);
  if (error) return std::nullopt;
  auto size = fs::file_size(file, error);
  if (error) return std::nullopt;
  return Stamp{time, size};
}

bool SettingsRecord::reload_if_edited() {
  std::lock_guard saving(save_mutex_);
  // Stamped before reading, so a change made during the read differs from this stamp and is picked
  // up next time.
  std::optional<Stamp> now = stamp_of(file_);
  {
    std::lock_guard stamp(stamp_mutex_);
    if (!now || now == synced_) return false;
  }
  std::ifstream in(file_, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A file that couldn't be opened yields no bytes, which don't parse either.
  std::optional<SettingsJson> parsed = in.bad() ? std::nullopt : parse_settings(bytes);
  if (!parsed) return false;  // read again at the next call
  {
    std::lock_guard lock(mutex_);
    // The record is rebuilt, not patched: a key deleted from the file returns to its default, or
    // disappears if it has none.
    values_ = merge_with_defaults(*parsed);
  }
  std::lock_guard stamp(stamp_mutex_);
  synced_ = now;
  return true;
}

}  // namespace nalfor::storage
