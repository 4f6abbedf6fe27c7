/*
 * Loads, merges, formats and saves the settings record, and interprets loosely typed values.
 * Loading reads the file's bytes, parses them and lays them over a copy of the defaults; a file
 * that can't be used is moved aside and the defaults are returned with the reason. Saving goes the
 * other way, through a temporary file. Values keep whatever type the file gave them, so
 * threads_setting and truthy do the conversion when a value is used.
 */
#include "storage/settings.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <utility>

#include "base/log.h"
#include "platform/environment.h"
#include "platform/file_replace.h"
#include "storage/json_file.h"
#include "storage/paths.h"
#include "base/utf8.h"

namespace nalfor::storage {
namespace fs = std::filesystem;

namespace {

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  // The search resumes after the inserted text, so a replacement is never itself replaced.
  for (std::size_t pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size())) {
    text.replace(pos, from.size(), to);
  }
}

// A bare file name has no parent and needs no folder. A folder that can't be made throws, which
// reaches the callers of both loading and saving.
void ensure_folder_of(const fs::path& file) {
  fs::path dir = file.parent_path();
  if (!dir.empty()) fs::create_directories(dir);
}

}  // namespace

const SettingsJson& DEFAULT_SETTINGS() {
  // Built on first use and shared afterwards, so callers that want to change something must copy
  // it. The order of the assignments is the order of the keys in the file.
  static const SettingsJson defaults = [] {
    SettingsJson d = SettingsJson::object();
    d["language"] = "en";
    d["favorite_languages"] = SettingsJson::array({"en", "auto"});
    d["hotkey"] = "<alt>+<space>";
    d["threads"] = 4;
    d["engine"] = std::string(ENGINE_IDENTIFIER);
    d["model"] = "auto";
    d["insertion_mode"] = "clipboard";
    d["restore_clipboard"] = true;
    d["input_device"] = nullptr;
    return d;
  }();
  return defaults;
}

std::string normalise_hotkey(std::string_view value) {
  if (value.empty()) return std::string(value);
  std::string copy = base::ascii_lower(base::trim(value));
  std::erase(copy, ' ');
  // "option" has to go before "opt", or it would turn into "altion". "Option + Space" becomes
  // "option+space", then "alt+space", which the table maps to "<alt>+<space>".
  replace_all(copy, "option", "alt");
  replace_all(copy, "opt", "alt");
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 4> aliases{{
      {"alt+space", "<alt>+<space>"},
      {"<alt>+space", "<alt>+<space>"},
      {"ctrl+shift+space", "<ctrl>+<shift>+<space>"},
      {"ctrl+alt+space", "<ctrl>+<alt>+<space>"},
  }};
  for (const auto& [from, to] : aliases) {
    if (copy == from) return std::string(to);
  }
  // The caller's own text goes back here, not the lower-cased copy without spaces.
  return std::string(value);
}

SettingsJson merge_with_defaults(const SettingsJson& saved) {
  // Starting from the defaults fixes the key order: saved threads 8 and an unknown key x give the
  // default keys in their usual places, threads now 8, and x at the end. A saved null also
  // replaces its default.
  SettingsJson result = DEFAULT_SETTINGS();
  for (const auto& [key, value] : saved.items()) {
    if (key == "hotkey" && value.is_string()) {
      // A hotkey of another type is kept as it is; the hotkey manager judges it.
      std::string normalised = normalise_hotkey(value.get_ref<const std::string&>());
      result[key] = normalised.empty() ? value : SettingsJson(normalised);
      continue;
    }
    result[key] = value;  // replaces a default in place, or appends
  }
  return result;
}

std::optional<SettingsJson> parse_settings(std::string_view bytes) {
  std::optional<SettingsJson> value = parse_json(bytes);
  // Valid JSON such as [1] is refused too, because merging needs named values.
  if (!value || !value->is_object()) return std::nullopt;
  return value;
}

std::string format_settings(const SettingsJson& record) { return format_json(record, /*ascii_only=*/true); }

LoadedSettings load_settings_reporting(const fs::path& file) {
  ensure_folder_of(file);
  LoadedSettings loaded;
  // Retries can hold the caller for about a second when another program keeps the file locked.
  FileRead found = read_json_file_patiently(file);
  std::string reason;
  switch (found.state) {
    case FileState::missing:
      break;
    case FileState::read:
      if (std::optional<SettingsJson> parsed = parse_settings(found.bytes)) {
        loaded.record = merge_with_defaults(*parsed);
        return loaded;
      }
      reason = "is not valid JSON";
      break;
    case FileState::too_large:
      reason = "is too large";
      break;
    case FileState::unreadable:
      reason = "could not be read (" + found.error.message() + ")";
      break;
  }
  loaded.record = merge_with_defaults(SettingsJson::object());
  // An empty reason means there was no file, so there is nothing to keep or report.
  if (reason.empty()) return loaded;

  // Keep the user's file for repair before the defaults are written over it.
  UnusableSettings unusable{reason, {}};
  fs::path bad = file;
  // += extends the name itself: settings.json becomes settings.json.bad.
  bad += ".bad";
  try {
    // If this throws, kept_as stays empty and loading still succeeds with the defaults. Nothing is
    // written in the file's place here; that is left to a later save.
    platform::replace_file(file, bad);
    unusable.kept_as = bad;
    base::log_line("Nalfor: settings file " + platform::path_to_utf8(file.filename()) + " " + reason + "; kept as " +
                   platform::path_to_utf8(bad) + ", using the defaults");
  } catch (const std::exception& error) {
    base::log_line("Nalfor: settings file " + platform::path_to_utf8(file.filename()) + " " + reason +
                   ", using the defaults; it could not be kept: " + error.what());
  }
  loaded.unusable = std::move(unusable);
  return loaded;
}

SettingsJson load_settings(const fs::path& file) { return load_settings_reporting(file).record; }

SettingsJson load_settings() { return load_settings(SETTINGS_FILE()); }

void save_settings(const SettingsJson& record, const fs::path& file) {
  ensure_folder_of(file);
  // The temporary file sits in the same folder, so the final step stays on one volume. Its name is
  // fixed, so saves to the same file must not overlap; SettingsRecord holds a mutex for that.
  fs::path temp = file;
  temp += ".tmp";
  // The order matters: if writing fails, the exception leaves before the real file is touched.
  platform::write_file_durably(temp, format_settings(record));
  platform::replace_file(temp, file);
}

void save_settings(const SettingsJson& record) { save_settings(record, SETTINGS_FILE()); }

// The "threads" setting as a whole number: numbers are cut toward zero, a text
// must hold a whole decimal number, a boolean is 1 or 0; anything else fails.
int threads_setting(const nlohmann::ordered_json& value) {
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  if (value.is_number_integer()) {
    auto n = value.get<std::int64_t>();
    if (n < std::numeric_limits<int>::min() || n > std::numeric_limits<int>::max())
      throw std::runtime_error("threads setting out of range: " + value.dump());
    return static_cast<int>(n);
  }
  if (value.is_number_unsigned()) {
    auto n = value.get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(std::numeric_limits<int>::max()))
      throw std::runtime_error("threads setting out of range: " + value.dump());
    return static_cast<int>(n);
  }
  if (value.is_number_float()) {
    // Cutting comes before the range check, so 3.9 gives 3 and 2147483647.5 still fits.
    double d = std::trunc(value.get<double>());
    // Converting a double that int can't hold is undefined behaviour, so this check must precede
    // the cast.
    if (!std::isfinite(d) || d < std::numeric_limits<int>::min() || d > std::numeric_limits<int>::max())
      throw std::runtime_error("threads setting out of range: " + value.dump());
    return static_cast<int>(d);
  }
  if (value.is_string()) {
    std::string_view s = base::trim(value.get_ref<const std::string&>());
    std::string_view digits = s;
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
    // stoi alone would accept "4x" as 4, so everything after an optional sign must be digits. " -3
    // " gives -3, while "4.0", "+" and "" are refused.
    bool whole = !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos;
    if (whole) {
      try {
        std::size_t used = 0;
        // The signed text is parsed, not the bare digits. For "3000000000" stoi throws, and the
        // handler lets control fall to the error below, which quotes the setting.
        int n = std::stoi(std::string(s), &used);
        if (used == s.size()) return n;
      } catch (const std::exception&) {
        // out of range: reported below
      }
    }
    throw std::runtime_error("invalid literal for threads setting: '" + value.get<std::string>() + "'");
  }
  throw std::runtime_error("threads setting is not a number: " + value.dump());
}

// Strings and containers are judged by emptiness alone, so the texts "false" and "0" count as
// true, as does [0].
bool truthy(const nlohmann::ordered_json& value) {
  switch (value.type()) {
    case nlohmann::ordered_json::value_t::null:
    case nlohmann::ordered_json::value_t::discarded:
      return false;
    case nlohmann::ordered_json::value_t::boolean:
      return value.get<bool>();
    case nlohmann::ordered_json::value_t::number_integer:
      return value.get<std::int64_t>() != 0;
    case nlohmann::ordered_json::value_t::number_unsigned:
      return value.get<std::uint64_t>() != 0;
    case nlohmann::ordered_json::value_t::number_float:
      return value.get<double>() != 0.0;
    case nlohmann::ordered_json::value_t::string:
      return !value.get_ref<const std::string&>().empty();
    case nlohmann::ordered_json::value_t::binary:
      return !value.get_binary().empty();
    case nlohmann::ordered_json::value_t::array:
    case nlohmann::ordered_json::value_t::object:
      return !value.empty();
  }
  return false;
}

}  // namespace nalfor::storage
