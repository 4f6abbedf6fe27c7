#pragma once
// Where the program keeps its files. Two roots: the configuration directory
// (settings, history; roams with the Windows profile) and the data directory
// (models, logs; stays on the machine). Resolved once, on first use.
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace nalfor::storage {

inline constexpr std::string_view APP_NAME = "Nalfor";

struct Locations {
  std::filesystem::path config_dir;
  std::filesystem::path data_dir;
  std::filesystem::path settings_file;
  std::filesystem::path history_file;
  std::filesystem::path models_dir;
  std::filesystem::path log_dir;
  std::filesystem::path log_file;
  std::filesystem::path failed_recordings_dir;  // made when the first recording is kept
};

using EnvLookup = std::function<std::optional<std::string>(std::string_view)>;

// Resolution from an environment and a home folder (pure; the process-wide values use it).
Locations resolve_locations(const EnvLookup& env, const std::filesystem::path& home);

// The process-wide locations, resolved from the real environment the first time.
const Locations& locations();

const std::filesystem::path& CONFIG_DIR();
const std::filesystem::path& DATA_DIR();
const std::filesystem::path& SETTINGS_FILE();
const std::filesystem::path& HISTORY_FILE();
const std::filesystem::path& MODELS_DIR();
const std::filesystem::path& LOG_DIR();
const std::filesystem::path& LOG_FILE();
const std::filesystem::path& FAILED_RECORDINGS_DIR();

// Creates CONFIG_DIR, DATA_DIR, MODELS_DIR and LOG_DIR in that order, with parents.
// Throws std::filesystem::filesystem_error on the first one that can't be made.
void ensure_dirs();
void ensure_dirs(const Locations& where);

// The resource directory joined with the given relative parts, e.g. {"icons", "nalfor-tray-32.png"}.
std::filesystem::path resource_path(std::initializer_list<std::string_view> parts);

// Full path of the running executable.
std::filesystem::path executable_path();

}  // namespace nalfor::storage
