#pragma once
// The user's preferences in settings.json: the built-in defaults, loading
// (the file's values laid over the defaults) and saving (atomic replace).
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace nalfor::storage {

// The settings record: an insertion-ordered JSON object. Values are not
// validated; each reader interprets its own key.
using SettingsJson = nlohmann::ordered_json;

// The identifier of the CTranslate2 Whisper engine, the default of "engine".
inline constexpr std::string_view ENGINE_IDENTIFIER = "ctranslate2_whisper";

// The nine keys with their defaults, in the file's order.
const SettingsJson& DEFAULT_SETTINGS();

// A settings file that exists but could not be used.
struct UnusableSettings {
  std::string reason;             // "is not valid JSON", "could not be read (...)"
  std::filesystem::path kept_as;  // "<name>.bad"; empty when the file couldn't be moved there
};

struct LoadedSettings {
  SettingsJson record;
  std::optional<UnusableSettings> unusable;  // set when the file existed and gave the defaults
};

// The file's values laid over DEFAULT_SETTINGS, with the hotkey normalised. A missing
// file gives the defaults. So does a file that is not a JSON object or can't
// be read even after a few tries; such a file is first moved to "<name>.bad"
// (replacing an older one), so that the defaults written next don't destroy
// it, and one line in the log names it. Creates the file's folder when it is
// missing. Never throws for the file or its contents.
LoadedSettings load_settings_reporting(const std::filesystem::path& file);
SettingsJson load_settings();
SettingsJson load_settings(const std::filesystem::path& file);

// Writes the whole record to the file through "<name>.tmp", flushed to the
// disk and renamed over the file in one step. Throws on failure; the previous
// file then stays intact.
void save_settings(const SettingsJson& record);
void save_settings(const SettingsJson& record, const std::filesystem::path& file);

// Maps a few plain spellings of the standard shortcuts to the hotkey notation
// ("Alt + Space" -> "<alt>+<space>"); anything else comes back unchanged.
std::string normalise_hotkey(std::string_view value);

// The record in the file's exact format (pure ASCII, CR LF, no final line end).
std::string format_settings(const SettingsJson& record);

// The record that `load` builds from the file's bytes; nothing when the bytes
// are not a JSON object.
std::optional<SettingsJson> parse_settings(std::string_view bytes);

// Merges saved values over the defaults, normalising the hotkey.
SettingsJson merge_with_defaults(const SettingsJson& saved);

// The "threads" setting as a whole number: a number is cut toward zero, a text
// must hold a whole decimal number (a sign and surrounding spaces allowed), a
// boolean is 1 or 0. Throws std::runtime_error for anything else, and for a
// number beyond int; the caller keeps the count within what the machine runs.
int threads_setting(const nlohmann::ordered_json& value);

// Whether a value counts as true: false, null, 0, "", [] and {} don't.
bool truthy(const nlohmann::ordered_json& value);

}  // namespace nalfor::storage
