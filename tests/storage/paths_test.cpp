/*
 * Checks how the config and data folders are derived from environment variables and a home folder,
 * and how they are then created. The environment comes in as a lookup function, so the tests never
 * touch the real one. Resolving only computes paths; ensure_dirs is the step that writes to disk,
 * which is why only its test needs scratch folders.
 */
#include "storage/paths.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "support/scratch_dir.h"

namespace fs = std::filesystem;
using nalfor::storage::Locations;
using nalfor::storage::resolve_locations;
using nalfor::test_support::ScratchDir;

namespace {

// The lambda owns a copy of the map, so the lookup outlives the argument. A name that isn't in the
// map gives nullopt, which differs from a variable that is set to an empty value.
nalfor::storage::EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

}  // namespace

TEST(Paths, OverridesAreUsedUnchanged) {
  Locations where = resolve_locations(env_of({{"NALFOR_CONFIG_DIR", "cfg"},
                                              {"NALFOR_DATA_DIR", "/d"},
                                              {"APPDATA", "/roaming"},
                                              {"LOCALAPPDATA", "/local"}}),
                                      "/home/u");
  // An override is the folder itself: no "Nalfor" is appended, the relative "cfg" stays relative,
  // and APPDATA and LOCALAPPDATA are ignored.
  EXPECT_EQ(where.settings_file, fs::path("cfg") / "settings.json");
  EXPECT_EQ(where.history_file, fs::path("cfg") / "history.json");
  EXPECT_EQ(where.models_dir, fs::path("/d") / "models");
  EXPECT_EQ(where.log_file, fs::path("/d") / "logs" / "nalfor.log");
}

TEST(Paths, EmptyValuesCountAsUnset) {
  Locations where = resolve_locations(
      env_of({{"NALFOR_CONFIG_DIR", ""}, {"APPDATA", "/roaming"}, {"NALFOR_DATA_DIR", ""}, {"LOCALAPPDATA", ""}}),
      "/home/u");
  // The two roots fall back independently, one to APPDATA and the other to the home folder, and
  // here each gets a "Nalfor" folder of its own.
  EXPECT_EQ(where.config_dir, fs::path("/roaming") / "Nalfor");
  EXPECT_EQ(where.data_dir, fs::path("/home/u") / "Nalfor");
}

TEST(Paths, WithoutAnyVariableBothRootsAreTheHomeFolder) {
  Locations where = resolve_locations(env_of({}), "/home/u");
  EXPECT_EQ(where.config_dir, where.data_dir);
  EXPECT_EQ(where.settings_file.parent_path(), where.models_dir.parent_path());
}

TEST(Paths, EnsureDirsIsIdempotentAndStopsAtAFileInTheWay) {
  const ScratchDir root("paths_ensure");
  Locations where = resolve_locations(
      env_of({{"NALFOR_CONFIG_DIR", (root / "c").string()}, {"NALFOR_DATA_DIR", (root / "d").string()}}), root);
  nalfor::storage::ensure_dirs(where);
  // The second call finds the folders already there and must not treat that as an error.
  nalfor::storage::ensure_dirs(where);
  EXPECT_TRUE(fs::is_directory(where.log_dir));

  const ScratchDir blocked("paths_blocked");
  Locations bad = resolve_locations(
      env_of({{"NALFOR_CONFIG_DIR", (blocked / "c").string()}, {"NALFOR_DATA_DIR", (blocked / "d").string()}}),
      blocked);
  // The data folder has to exist first, or the stream below could not create its file in it.
  fs::create_directories(bad.data_dir);
  std::ofstream(bad.log_dir) << "not a folder";
  EXPECT_THROW(nalfor::storage::ensure_dirs(bad), fs::filesystem_error);
  // The config and models folders exist although the call threw: they are made before the log
  // folder is tried and are not rolled back.
  EXPECT_TRUE(fs::is_directory(bad.config_dir));
  EXPECT_TRUE(fs::is_directory(bad.models_dir));
}

TEST(Paths, ResourcePathJoinsBelowTheResourceDirectory) {
  // Only the last two parts are compared, so the test doesn't depend on where the resource
  // directory lies.
  fs::path icon = nalfor::storage::resource_path({"icons", "nalfor-tray-32.png"});
  EXPECT_EQ(icon.filename(), "nalfor-tray-32.png");
  EXPECT_EQ(icon.parent_path().filename(), "icons");
}
