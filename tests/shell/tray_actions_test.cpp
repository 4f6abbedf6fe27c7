#include "shell/tray_actions.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/environment.h"
#include "platform/standin/shell_launcher_standin.h"
#include "platform/standin/user_registry_key_standin.h"
#include "support/scratch_dir.h"
#include "test_data.h"

namespace nalfor::shell {
namespace {

namespace fs = std::filesystem;
using platform::UserRegistryKeyStandin;

TEST(TrayImage, NoIconsFolderGivesTheVioletSquare) {
  const auto image = load_tray_image(fs::temp_directory_path() / "nalfor-no-such-icons");
  ASSERT_EQ(image.width, 32);
  ASSERT_EQ(image.height, 32);
  ASSERT_EQ(image.pixels.size(), 32u * 32u * 4u);
  // Each step is one pixel of four bytes, red, green, blue and alpha, so the whole square must be
  // one opaque colour.
  for (std::size_t i = 0; i < image.pixels.size(); i += 4) {
    ASSERT_EQ(image.pixels[i], 139);
    ASSERT_EQ(image.pixels[i + 1], 92);
    ASSERT_EQ(image.pixels[i + 2], 246);
    ASSERT_EQ(image.pixels[i + 3], 255);
  }
}

TEST(TrayImage, CandidatesAreTriedInOrderPastDamagedFiles) {
  const test_support::ScratchDir icons("shell_icons");
  const auto data = testing::shell_data_dir();
  fs::copy_file(data / "damaged.png", icons.path() / "nalfor-tray-32.png");
  fs::copy_file(data / "green-48.png", icons.path() / "nalfor-tray-48.png");
  fs::copy_file(data / "rgba-3x2.png", icons.path() / "nalfor.png");
  // The first candidate is damaged, so the second is taken, although nalfor.png is readable too.
  auto image = load_tray_image(icons.path());
  EXPECT_EQ(image.width, 48);
  // The second byte is the green part of the first pixel, which shows that the picture itself was
  // decoded.
  EXPECT_EQ(image.pixels[1], 200);

  // With a readable file under the first name, that one wins. The width of 3 shows that the name
  // decides and not the real size.
  fs::copy_file(data / "rgba-3x2.png", icons.path() / "nalfor-tray-32.png", fs::copy_options::overwrite_existing);
  image = load_tray_image(icons.path());
  EXPECT_EQ(image.width, 3);

  fs::remove(icons.path() / "nalfor-tray-32.png");
  fs::remove(icons.path() / "nalfor-tray-48.png");
  // The only candidate left is damaged, which ends in the same square as having no folder at all.
  fs::copy_file(data / "damaged.png", icons.path() / "nalfor.png", fs::copy_options::overwrite_existing);
  EXPECT_EQ(load_tray_image(icons.path()).width, 32);  // the fallback
}

// On means a non-empty string or a number other than zero. A missing key or refused access counts
// as off and raises nothing, and the value's name matches in any letter case.
TEST(Autostart, OnOnlyForAnExistingNonEmptyValue) {
  const struct {
    const char* what;
    void (*setup)(UserRegistryKeyStandin&);
    bool on;
  } cases[] = {
      {"missing value", [](UserRegistryKeyStandin&) {}, false},
      {"missing key", [](UserRegistryKeyStandin& k) { k.key_exists = false; }, false},
      {"access refused",
       [](UserRegistryKeyStandin& k) {
         // The value is stored before access is refused, so that "off" comes from the refusal and
         // not from a missing value.
         k.set_string("Nalfor", "\"C:\\x.exe\"");
         k.access_denied = true;
       },
       false},
      {"empty string", [](UserRegistryKeyStandin& k) { k.set_string("Nalfor", ""); }, false},
      {"zero", [](UserRegistryKeyStandin& k) { k.set_number("Nalfor", 0); }, false},
      {"number", [](UserRegistryKeyStandin& k) { k.set_number("Nalfor", 1); }, true},
      {"path", [](UserRegistryKeyStandin& k) { k.set_string("Nalfor", "\"C:\\x.exe\""); }, true},
      {"other case", [](UserRegistryKeyStandin& k) { k.set_string("NALFOR", "x"); }, true},
  };
  for (const auto& c : cases) {
    // A new key for each case, so that no value carries over to the next.
    UserRegistryKeyStandin key;
    c.setup(key);
    EXPECT_EQ(autostart_enabled(key), c.on) << c.what;
  }
}

TEST(Autostart, ToggleWritesTheQuotedPathThenRemovesIt) {
  UserRegistryKeyStandin key;
  const fs::path exe = platform::path_from_utf8("C:\\Program Files\\Nalfor\\Nalfor.exe");
  EXPECT_EQ(toggle_autostart(key, exe),
            (Notice{"Nalfor", "Will start when you sign in.", nalfor::platform::Urgency::normal, "autostart", 2.0}));
  ASSERT_TRUE(key.query("Nalfor"));
  // The value is a command line, so the path is quoted; without the quotes it could be split at
  // the space in "Program Files".
  EXPECT_EQ(key.query("Nalfor")->text, "\"C:\\Program Files\\Nalfor\\Nalfor.exe\"");
  EXPECT_TRUE(autostart_enabled(key));

  EXPECT_EQ(toggle_autostart(key, exe), (Notice{"Nalfor", "Will no longer start when you sign in.",
                                                nalfor::platform::Urgency::normal, "autostart", 2.0}));
  EXPECT_FALSE(key.query("Nalfor"));
}

// An empty value counts as off, so the toggle writes the path over it. Going by mere presence, it
// would remove the value instead.
TEST(Autostart, AnEmptyValueIsOverwritten) {
  UserRegistryKeyStandin key;
  key.set_string("Nalfor", "");
  EXPECT_EQ(toggle_autostart(key, "/opt/nalfor").message, "Will start when you sign in.");
  EXPECT_EQ(key.query("Nalfor")->text, "\"/opt/nalfor\"");
}

// The error must not leave toggle_autostart(); its text goes into the notice. Unlike the success
// notices, this one has nullopt in place of "autostart".
TEST(Autostart, FailuresBecomeACriticalNoticeWithTheSystemText) {
  UserRegistryKeyStandin missing;
  missing.key_exists = false;
  EXPECT_EQ(toggle_autostart(missing, "/opt/nalfor"),
            (Notice{"Nalfor", "Could not change startup setting: The system cannot find the file specified.",
                    nalfor::platform::Urgency::critical, std::nullopt, 2.0}));

  UserRegistryKeyStandin denied;
  denied.access_denied = true;
  const auto notice = toggle_autostart(denied, "/opt/nalfor");
  EXPECT_EQ(notice.message, "Could not change startup setting: Access is denied.");
  EXPECT_EQ(notice.urgency, nalfor::platform::Urgency::critical);
}

TEST(LogFolder, OpensOnlyAnExistingFolderAndIgnoresARefusal) {
  const test_support::ScratchDir logs("shell_logs");
  platform::ShellLauncherStandin shell;
  shell.succeed = false;
  open_log_folder(shell, logs.path());
  open_log_folder(shell, logs.path() / "missing");
  // The temporary stream closes at the end of this statement, so the file is there for the next
  // call.
  std::ofstream(logs.path() / "run.bat") << "echo";
  open_log_folder(shell, logs.path() / "run.bat");
  // Three calls but one request: the missing folder and the file are dropped before the launcher
  // is asked. Opening a .bat through the shell would run it.
  ASSERT_EQ(shell.opened().size(), 1u);
  EXPECT_EQ(shell.opened()[0], logs.path());
}

}  // namespace
}  // namespace nalfor::shell
