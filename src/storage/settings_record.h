#pragma once
// The settings record shared by the program's threads. The GUI thread changes
// single keys and saves; other threads read single keys. Every access takes
// the record's lock, and readers get copies, so no reader ever sees a value
// half-written.
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "storage/settings.h"

namespace nalfor::storage {

class SettingsRecord {
 public:
  // `file` is where `save` writes; empty means the settings file of the profile.
  explicit SettingsRecord(SettingsJson values, std::filesystem::path file = {});

  // Loads the settings file (see load_settings_reporting) into a new record.
  static SettingsRecord load(std::filesystem::path file = {});

  SettingsRecord(const SettingsRecord&) = delete;
  SettingsRecord& operator=(const SettingsRecord&) = delete;
  SettingsRecord(SettingsRecord&& other) noexcept;
  SettingsRecord& operator=(SettingsRecord&&) = delete;

  // A copy of one key's value; null when the key is absent.
  nlohmann::ordered_json get(std::string_view key) const;

  // A copy of one key's value, or nothing when the key is absent.
  std::optional<nlohmann::ordered_json> find(std::string_view key) const;

  // The key's value when it is a string, otherwise `fallback`.
  std::string get_string(std::string_view key, std::string_view fallback = {}) const;

  // Replaces one key's value in place, or appends the key; a file edited by
  // hand since the last read or write is taken in first, so that the save
  // that follows keeps those edits.
  void set(std::string_view key, nlohmann::ordered_json value);

  // Takes in the file's values when someone else changed it (the user, in an
  // editor) since this record last read or wrote it. A file that doesn't parse
  // leaves the record as it is: the user may be half-way through an edit.
  // True when the record took new values.
  bool reload_if_edited();

  // A copy of the whole record.
  SettingsJson snapshot() const;

  // Writes the whole record to the file (see save_settings); throws on failure,
  // and the record in memory keeps its values either way.
  void save() const;

  const std::filesystem::path& file() const { return file_; }

  // Set when `load` found a file that it could not use (and gave the defaults).
  const std::optional<UnusableSettings>& unusable_file() const { return unusable_; }

 private:
  mutable std::mutex mutex_;
  SettingsJson values_;
  std::filesystem::path file_;
  std::optional<UnusableSettings> unusable_;
  // The file as this record last read or wrote it: its time and size.
  struct Stamp {
    std::filesystem::file_time_type time;
    std::uintmax_t size = 0;
    bool operator==(const Stamp&) const = default;
  };
  static std::optional<Stamp> stamp_of(const std::filesystem::path& file);
  mutable std::mutex stamp_mutex_;
  mutable std::optional<Stamp> synced_;
  // Two saves never write the temporary file at the same time.
  mutable std::mutex save_mutex_;
};

}  // namespace nalfor::storage
