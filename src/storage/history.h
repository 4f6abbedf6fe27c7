#pragma once
// The most recent transcriptions in history.json, newest first, so that a text
// that went to the wrong window can be pasted again from the tray.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace nalfor::storage {

inline constexpr std::size_t MAX_HISTORY_ENTRIES = 20;

// {"ts": Unix seconds, "text": the transcription}. Entries read from the file
// are handed on as they are, whatever their shape.
using HistoryEntry = nlohmann::ordered_json;

// The newest MAX_HISTORY_ENTRIES entries. A missing, unreadable or invalid file, or one
// that holds no JSON array, is an empty history. Never throws for the file.
std::vector<HistoryEntry> load_history();
std::vector<HistoryEntry> load_history(const std::filesystem::path& file);

// Stores the trimmed text as the newest entry, keeping MAX_HISTORY_ENTRIES. A text that
// is empty after trimming changes nothing. Writes "history.json.tmp" and renames
// it over the file in one step. Throws, leaving the file as it was, when the
// file can't be written, or when it exists and can't be read even after a few
// tries (a missing file or one that holds no JSON array starts a new history).
void add_to_history(std::string_view text);
void add_to_history(std::string_view text, const std::filesystem::path& file);
void add_to_history(std::string_view text, const std::filesystem::path& file, std::int64_t now_unix_seconds);

// Deletes the file if it exists; throws when it can't be deleted.
void clear_history();
void clear_history(const std::filesystem::path& file);

// An entry's "text" when it is an object with a string "text", otherwise "".
std::string history_entry_text(const HistoryEntry& entry);

// The entries in the file's format: UTF-8 as is, CR LF, no final line end.
std::string format_history(const std::vector<HistoryEntry>& entries);

// Every element of the file's array, not cut to MAX_HISTORY_ENTRIES; empty for anything else.
std::vector<HistoryEntry> parse_history(std::string_view bytes);

}  // namespace nalfor::storage
