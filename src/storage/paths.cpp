/*
 * Works out where the program's files live and creates the folders they need. Environment
 * variables and the home folder give two root directories, and the other locations are derived
 * from those. The result is computed once and shared by the accessors, which return references
 * into it. Resources are looked up separately, from the position of the executable.
 */
#include "storage/paths.h"

#include "platform/environment.h"

namespace nalfor::storage {
namespace fs = std::filesystem;

namespace {

// An empty variable counts as unset. The override is taken as the complete directory, while the
// fallback and home get APP_NAME appended: an override of D:\cfg stays D:\cfg, but APPDATA=C:\R
// gives C:\R\Nalfor.
fs::path base(const EnvLookup& env, const fs::path& home, std::string_view override_variable,
              std::string_view fallback_variable) {
  if (auto value = env(override_variable); value && !value->empty()) {
    return platform::path_from_utf8(*value);
  }
  if (auto value = env(fallback_variable); value && !value->empty()) {
    return platform::path_from_utf8(*value) / platform::path_from_utf8(APP_NAME);
  }
  return home / platform::path_from_utf8(APP_NAME);
}

// The resources are installed next to the executable ("icons" beside it; the
// Windows build copies them there). A development build run from its build
// tree finds them in the source tree instead; a copy of it elsewhere doesn't.
fs::path resource_dir() {
  fs::path exe = platform::executable_path();
  fs::path dir = exe.parent_path();
  std::error_code ec;
  // The error_code overload makes a failed check count as "no icons here" instead of throwing.
  if (fs::is_directory(dir / "icons", ec)) return dir;
#if defined(NALFOR_SOURCE_RESOURCE_DIR) && defined(NALFOR_BUILD_TREE_DIR)
  fs::path build_tree = fs::weakly_canonical(fs::path(NALFOR_BUILD_TREE_DIR), ec);
  // Both paths are canonicalised first, so links and ".." parts don't spoil the comparison. The
  // result is empty when the two share no root, and starts with ".." when the executable lies
  // outside the build tree.
  fs::path relative = fs::weakly_canonical(exe, ec).lexically_relative(build_tree);
  if (!relative.empty() && *relative.begin() != "..") return fs::path(NALFOR_SOURCE_RESOURCE_DIR);
#endif
  return dir;
}

}  // namespace

Locations resolve_locations(const EnvLookup& env, const fs::path& home) {
  Locations where;
  where.config_dir = base(env, home, "NALFOR_CONFIG_DIR", "APPDATA");
  where.data_dir = base(env, home, "NALFOR_DATA_DIR", "LOCALAPPDATA");
  where.settings_file = where.config_dir / "settings.json";
  where.history_file = where.config_dir / "history.json";
  where.models_dir = where.data_dir / "models";
  where.log_dir = where.data_dir / "logs";
  where.log_file = where.log_dir / "nalfor.log";
  where.failed_recordings_dir = where.data_dir / "failed recordings";
  return where;
}

const Locations& locations() {
  // A function-local static is initialised once, even with several threads calling; later changes
  // to the environment have no effect.
  static const Locations resolved = resolve_locations(platform::get_env, platform::home_dir());
  return resolved;
}

const fs::path& CONFIG_DIR() { return locations().config_dir; }
const fs::path& DATA_DIR() { return locations().data_dir; }
const fs::path& SETTINGS_FILE() { return locations().settings_file; }
const fs::path& HISTORY_FILE() { return locations().history_file; }
const fs::path& MODELS_DIR() { return locations().models_dir; }
const fs::path& LOG_DIR() { return locations().log_dir; }
const fs::path& LOG_FILE() { return locations().log_file; }
const fs::path& FAILED_RECORDINGS_DIR() { return locations().failed_recordings_dir; }

void ensure_dirs(const Locations& where) {
  for (const fs::path* dir : {&where.config_dir, &where.data_dir, &where.models_dir, &where.log_dir}) {
    std::error_code ec;
    if (fs::is_directory(*dir, ec)) continue;
    fs::create_directories(*dir);  // throws, naming the directory
    // Catches a path that still isn't a directory although create_directories reported no error.
    if (!fs::is_directory(*dir)) {
      throw fs::filesystem_error("cannot create directory", *dir, std::make_error_code(std::errc::not_a_directory));
    }
  }
}

void ensure_dirs() { ensure_dirs(locations()); }

fs::path resource_path(std::initializer_list<std::string_view> parts) {
  fs::path result = resource_dir();
  // Parts must be relative, since /= with an absolute path discards what came before.
  for (std::string_view part : parts) result /= platform::path_from_utf8(part);
  return result;
}

fs::path executable_path() { return platform::executable_path(); }

}  // namespace nalfor::storage
