/*
 * Covers the settings file from raw bytes to the shared in-memory record. Loading lays the file's
 * values over the defaults and normalises the hotkey; it never throws, and load_settings_reporting
 * also says why a file could not be used. Saving goes through a temporary file beside the real
 * one, so a failed save leaves the old settings. SettingsRecord sits on top: it hands out copies,
 * takes in edits made by hand and can be read from other threads. The remaining tests cover the
 * small conversions for hotkeys, truthiness and the thread count.
 */
#include "storage/settings.h"

#include <gtest/gtest.h>

#include <fstream>

#include <atomic>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "storage/settings_record.h"
#include "support/held_file.h"
#include "support/files.h"
#include "support/golden.h"
#include "support/scratch_dir.h"

namespace fs = std::filesystem;
using nalfor::storage::SettingsJson;
using nalfor::test::golden;
using nalfor::test::HeldFile;
using nalfor::test_support::read_file;
using nalfor::test_support::ScratchDir;
using nalfor::test_support::write_file;
namespace storage = nalfor::storage;

namespace {

// Lists the keys in the record's own order, so comparing with a fixed list checks the order too.
std::vector<std::string> keys_of(const SettingsJson& record) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : record.items()) keys.push_back(key);
  return keys;
}

// The order matters here: a loaded record starts with these keys in this sequence, whatever order
// the file uses.
const std::vector<std::string> DEFAULT_KEYS = {
    "language",       "favorite_languages", "hotkey",      "threads", "engine", "model",
    "insertion_mode", "restore_clipboard",  "input_device"};

}  // namespace

TEST(Settings, SavedFilesMatchTheGoldenFilesByteForByte) {
  ScratchDir dir("settings_golden");
  struct Case {
    const char* golden;
    SettingsJson record;
  };
  SettingsJson extra = storage::DEFAULT_SETTINGS();
  extra["foo"] = "Caf\xC3\xA9 \xC3\xBC\xE4\xB8\xAD\xE6\x96\x87 \xF0\x9F\x8E\x99 \"q\" tab\t\x1F";
  SettingsJson empty_favourites = storage::DEFAULT_SETTINGS();
  empty_favourites["language"] = "fr";
  empty_favourites["favorite_languages"] = SettingsJson::array();
  empty_favourites["input_device"] = 3;
  SettingsJson favourites = storage::DEFAULT_SETTINGS();
  favourites["language"] = "ja";
  favourites["favorite_languages"] = SettingsJson::array({"ja", "fr", "auto"});
  const std::vector<Case> cases = {
      {"settings_defaults.json", storage::DEFAULT_SETTINGS()},
      {"settings_extra_key.json", extra},
      {"settings_favorites_empty.json", empty_favourites},
      {"settings_favorites.json", favourites},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.golden);
    fs::path file = dir / "settings.json";
    storage::save_settings(c.record, file);
    std::string expected = read_file(golden(c.golden));
    // Stops at an empty golden file, where a match would prove nothing.
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(read_file(file), expected);
    // Loading the golden file and saving it again gives the same bytes.
    storage::save_settings(storage::load_settings(golden(c.golden)), file);
    EXPECT_EQ(read_file(file), expected);
  }
}

TEST(Settings, MissingFileGivesTheDefaultsAndCreatesTheFolder) {
  ScratchDir dir("settings_missing");
  fs::path file = dir / "deeper" / "still" / "settings.json";
  SettingsJson record = storage::load_settings(file);
  EXPECT_EQ(record, storage::DEFAULT_SETTINGS());
  EXPECT_EQ(keys_of(record), DEFAULT_KEYS);
  // Loading creates the missing parent folders but not the file itself; that appears with the
  // first save.
  EXPECT_TRUE(fs::is_directory(file.parent_path()));
  EXPECT_FALSE(fs::exists(file));
}

TEST(Settings, SavedValuesAreLaidOverTheDefaultsInTheirOrder) {
  ScratchDir dir("settings_merge");
  fs::path file = dir / "settings.json";
  struct Case {
    const char* text;
    const char* key;
    SettingsJson expected;
  };
  // A null in the file replaces the default like any other value instead of counting as absent.
  // When a key occurs twice the later one wins, so "de" followed by "it" gives "it".
  const std::vector<Case> cases = {
      {R"({"language": "fr"})", "language", "fr"},
      {R"({"input_device": 3})", "input_device", 3},
      {R"({"input_device": null})", "input_device", nullptr},
      {R"({"language": null})", "language", nullptr},
      // Wrong types are kept; the readers interpret them.
      {R"({"threads": "eight"})", "threads", "eight"},
      {R"({"favorite_languages": {"a": 1}})", "favorite_languages", SettingsJson::object({{"a", 1}})},
      {R"({"hotkey": 5})", "hotkey", 5},
      {R"({"hotkey": ""})", "hotkey", ""},
      {R"({"hotkey": null})", "hotkey", nullptr},
      {R"({"language": "de", "language": "it"})", "language", "it"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    write_file(file, c.text);
    SettingsJson record = storage::load_settings(file);
    EXPECT_EQ(keys_of(record), DEFAULT_KEYS);
    EXPECT_EQ(record[c.key], c.expected);
    for (const auto& [key, value] : record.items()) {
      if (key != c.key) {
        // Laying one value over the defaults must not disturb its neighbours.
        EXPECT_EQ(value, storage::DEFAULT_SETTINGS().at(key)) << key;
      }
    }
  }
}

TEST(Settings, ExtraKeysFollowTheDefaultsInTheFilesOrder) {
  ScratchDir dir("settings_extra");
  fs::path file = dir / "settings.json";
  write_file(file, R"({"zeta": 1, "model": "small", "foo": "b\u00e4r", "alpha": [true]})");
  SettingsJson record = storage::load_settings(file);
  // "model" comes second in the file but keeps its place among the defaults. Only the unknown keys
  // are appended, as zeta, foo, alpha.
  std::vector<std::string> expected = DEFAULT_KEYS;
  expected.insert(expected.end(), {"zeta", "foo", "alpha"});
  EXPECT_EQ(keys_of(record), expected);
  EXPECT_EQ(record["model"], "small");
  EXPECT_EQ(record["foo"], "b\xC3\xA4r");
  storage::save_settings(record, file);
  // The escape became two UTF-8 bytes in memory and is written as an escape again, so the saved
  // file spells this letter in ASCII. The comma after it shows that alpha still follows.
  EXPECT_NE(read_file(file).find(R"("foo": "b\u00e4r",)"), std::string::npos);
}

TEST(Settings, HotkeyNormalisation) {
  struct Case {
    const char* in;
    const char* out;
  };
  // The outer whitespace, the inner spaces and the letter case are ignored only for finding a
  // match: "Alt + Space" is looked up as alt+space. Without a match the input comes back
  // untouched, which is why " Shift+Space " keeps its outer spaces.
  const std::vector<Case> cases = {
      {"Alt + Space", "<alt>+<space>"},
      {"ALT+SPACE", "<alt>+<space>"},
      {"Option+Space", "<alt>+<space>"},
      {"opt+space", "<alt>+<space>"},
      {"  <Alt>+Space\t", "<alt>+<space>"},
      {"Ctrl + Shift + Space", "<ctrl>+<shift>+<space>"},
      {"CTRL+ALT+SPACE", "<ctrl>+<alt>+<space>"},
      {"ctrl+option+space", "<ctrl>+<alt>+<space>"},
      {"<ctrl>+<alt>+<space>", "<ctrl>+<alt>+<space>"},
      {"<Ctrl>+<Alt>+<Space>", "<Ctrl>+<Alt>+<Space>"},  // not in the table: unchanged, case kept
      {"F9+Ctrl", "F9+Ctrl"},
      {" Shift+Space ", " Shift+Space "},
      {"alt+\tspace", "alt+\tspace"},  // only spaces are deleted inside
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(storage::normalise_hotkey(c.in), c.out) << '"' << c.in << '"';
  }
}

TEST(Settings, LoadNormalisesTheStoredHotkey) {
  ScratchDir dir("settings_hotkey");
  fs::path file = dir / "settings.json";
  write_file(file, R"({"hotkey": "Option + Space"})");
  EXPECT_EQ(storage::load_settings(file)["hotkey"], "<alt>+<space>");
  write_file(file, R"({"hotkey": "F9+Ctrl"})");
  // A combination the table doesn't know is passed on as stored, not swapped for the default.
  EXPECT_EQ(storage::load_settings(file)["hotkey"], "F9+Ctrl");
}

TEST(Settings, BrokenFilesGiveTheDefaults) {
  ScratchDir dir("settings_broken");
  fs::path file = dir / "settings.json";
  std::string deep(100000, '[');
  std::string deep_object;
  // These objects are closed again further down, so the text is well-formed and only its depth of
  // 5000 rules it out.
  for (int i = 0; i < 5000; ++i) deep_object += R"({"a":)";
  struct Case {
    const char* name;
    std::string bytes;
  };
  // Many of these carry "fr" where the default is "en", so a value taken from a partly accepted
  // file would show up as a difference. Comments and NaN are extensions that some parsers allow;
  // here they spoil the file. The cases with NUL bytes pass an explicit length, as the literal
  // would otherwise be cut at the first NUL: in "NUL inside", 18 bytes of valid JSON are followed
  // by one NUL.
  const std::vector<Case> cases = {
      {"empty", ""},
      {"missing brace", R"({"language": "fr")"},
      {"byte-order mark", "\xEF\xBB\xBF{\"language\": \"fr\"}"},
      {"array", R"(["language", "fr"])"},
      {"string", R"("fr")"},
      {"number", "42"},
      {"null", "null"},
      {"trailing text", R"({"language": "fr"} x)"},
      {"two objects", R"({"language": "fr"}{})"},
      {"invalid UTF-8 in a string", "{\"language\": \"fr\xC3\"}"},
      {"Latin-1 text",
       "{\"language\": \"Fran\xE7"
       "ais\"}"},
      {"overlong UTF-8", "{\"language\": \"\xC0\xAF\"}"},
      {"lone surrogate escape", R"({"language": "\ud800"})"},
      {"UTF-16 file", std::string("\xFF\xFE{\0\"\0}\0", 8)},
      {"binary", std::string("\x00\x01\x02\xFF\xFE\x7F{}", 8)},
      {"NUL inside", std::string("{\"language\": \"fr\"}\0", 19)},
      {"deep arrays", deep},
      {"deep objects", deep_object + "1" + std::string(5000, '}')},
      {"comment", "{\"language\": \"fr\" /* x */}"},
      {"NaN", R"({"threads": NaN})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(file, c.bytes);
    EXPECT_EQ(storage::load_settings(file), storage::DEFAULT_SETTINGS());
  }
}

TEST(Settings, AnUnusableFileIsKeptAsBadBeforeTheDefaultsReplaceIt) {
  ScratchDir dir("settings_bad");
  fs::path file = dir / "settings.json";
  fs::path bad = dir / "settings.json.bad";
  // The only mistake is the comma before the closing brace, the sort of slip a hand edit makes.
  // The kept copy must hold these exact bytes, so that the user's other settings can be recovered.
  const std::string typo = "{\r\n  \"language\": \"fr\",\r\n  \"hotkey\": \"<ctrl>+<f9>\",\r\n}";
  write_file(file, typo);
  storage::LoadedSettings loaded = storage::load_settings_reporting(file);
  EXPECT_EQ(loaded.record, storage::DEFAULT_SETTINGS());
  ASSERT_TRUE(loaded.unusable.has_value());
  EXPECT_EQ(loaded.unusable->reason, "is not valid JSON");
  EXPECT_EQ(loaded.unusable->kept_as, bad);
  EXPECT_EQ(read_file(bad), typo);
  // The file was moved, not copied, so the name is free for the next save.
  EXPECT_FALSE(fs::exists(file));

  // One generation: the next unusable file replaces the kept one.
  write_file(file, R"(["not", "an", "object"])");
  EXPECT_TRUE(storage::load_settings_reporting(file).unusable.has_value());
  EXPECT_EQ(read_file(bad), R"(["not", "an", "object"])");

  // A good file and a missing one are nothing to report, and leave it alone.
  storage::save_settings(storage::DEFAULT_SETTINGS(), file);
  EXPECT_FALSE(storage::load_settings_reporting(file).unusable.has_value());
  fs::remove(file);
  EXPECT_FALSE(storage::load_settings_reporting(file).unusable.has_value());
  EXPECT_EQ(read_file(bad), R"(["not", "an", "object"])");
}

TEST(Settings, AFileThatCanNotBeReadIsWaitedForThenReported) {
  ScratchDir dir("settings_held");
  fs::path file = dir / "settings.json";
  const std::string mine = R"({"language": "fr"})";
  write_file(file, mine);
  {
    // Held for 150 ms only: the load has to keep trying past that and then return the real
    // contents with nothing to report.
    HeldFile held(file);
    std::thread scanner([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
      held.release();
    });
    storage::LoadedSettings loaded = storage::load_settings_reporting(file);
    scanner.join();
    EXPECT_EQ(loaded.record["language"], "fr");
    EXPECT_FALSE(loaded.unusable.has_value());
  }
  {
    // This hold lasts for the whole block, so the load gives up at some point and returns the
    // defaults. Unlike a file with bad JSON, this one is left under its own name, since its
    // contents may be perfectly good.
    HeldFile held(file);
    storage::LoadedSettings loaded = storage::load_settings_reporting(file);
    EXPECT_EQ(loaded.record, storage::DEFAULT_SETTINGS());
    ASSERT_TRUE(loaded.unusable.has_value());
    // Searching backwards from position 0 can only match at the start, which makes this a prefix
    // test. The text inside the parentheses is left open.
    EXPECT_EQ(loaded.unusable->reason.rfind("could not be read (", 0), 0u) << loaded.unusable->reason;
  }
  // Nothing was written over the user's file.
  EXPECT_EQ(read_file(file), mine);
}

TEST(Settings, HugeOrStrangeFilesGiveTheDefaults) {
  ScratchDir dir("settings_huge");
  fs::path file = dir / "settings.json";
  // Valid JSON, but beyond any settings file this program writes.
  std::string huge = R"({"language": "fr", "pad": ")" + std::string(17u * 1024u * 1024u, 'x') + "\"}";
  // The object is well-formed and holds "fr", yet the defaults come back whole: a file over the
  // size limit is refused, not read in part.
  write_file(file, huge);
  EXPECT_EQ(storage::load_settings(file), storage::DEFAULT_SETTINGS());

  // Nesting within the limit is an ordinary value and survives a save.
  std::string nested = R"({"deep": )" + std::string(400, '[') + std::string(400, ']') + "}";
  // 400 arrays inside one object stay within the depth limit that the 5000 objects of the
  // broken-files test exceed.
  write_file(file, nested);
  SettingsJson record = storage::load_settings(file);
  EXPECT_TRUE(record["deep"].is_array());
  storage::save_settings(record, file);
  EXPECT_TRUE(storage::load_settings(file)["deep"].is_array());

  fs::remove(file);
  fs::create_directory(file);  // a folder where the file should be
  EXPECT_EQ(storage::load_settings(file), storage::DEFAULT_SETTINGS());
  // Reading and writing differ here: a load falls back to the defaults, but a save that can't
  // happen has to tell its caller.
  EXPECT_THROW(storage::save_settings(storage::DEFAULT_SETTINGS(), file), fs::filesystem_error);
}

TEST(Settings, SavingTwiceLeavesOneFileAndNoTemporaryFile) {
  ScratchDir dir("settings_twice");
  fs::path file = dir / "cfg" / "settings.json";
  SettingsJson record = storage::DEFAULT_SETTINGS();
  storage::save_settings(record, file);
  record["language"] = "de";
  storage::save_settings(record, file);
  std::vector<fs::path> names;
  // Listing the whole folder catches a leftover temporary file under whatever name, not just the
  // expected one.
  for (const auto& entry : fs::directory_iterator(file.parent_path())) names.push_back(entry.path().filename());
  EXPECT_EQ(names, std::vector<fs::path>{"settings.json"});
  EXPECT_EQ(storage::load_settings(file)["language"], "de");
}

TEST(Settings, AFailedSaveKeepsThePreviousFile) {
  ScratchDir dir("settings_failed");
  fs::path file = dir / "settings.json";
  SettingsJson record = storage::DEFAULT_SETTINGS();
  record["language"] = "pl";
  storage::save_settings(record, file);
  std::string before = read_file(file);
  // A folder in the temporary file's place makes the write fail.
  fs::create_directory(dir / "settings.json.tmp");
  record["language"] = "bg";
  // The write fails before the real file is touched, so "pl" is still there and "bg" never
  // arrives.
  EXPECT_THROW(storage::save_settings(record, file), fs::filesystem_error);
  EXPECT_EQ(read_file(file), before);
}

TEST(Settings, Truthiness) {
  EXPECT_FALSE(storage::truthy(nullptr));
  EXPECT_FALSE(storage::truthy(false));
  EXPECT_FALSE(storage::truthy(0));
  EXPECT_FALSE(storage::truthy(0.0));
  EXPECT_FALSE(storage::truthy(""));
  EXPECT_FALSE(storage::truthy(SettingsJson::array()));
  EXPECT_FALSE(storage::truthy(SettingsJson::object()));
  EXPECT_TRUE(storage::truthy(true));
  EXPECT_TRUE(storage::truthy(-1));
  EXPECT_TRUE(storage::truthy(0.5));
  // A string counts by its length and an array by its number of elements, not by what they hold:
  // the word "false" is true, and so is an array whose one element is 0.
  EXPECT_TRUE(storage::truthy("false"));
  EXPECT_TRUE(storage::truthy(SettingsJson::array({0})));
}

TEST(SettingsRecord, HandsOutCopiesAndSavesTheWholeRecord) {
  ScratchDir dir("settings_record");
  fs::path file = dir / "settings.json";
  nalfor::storage::SettingsRecord record = nalfor::storage::SettingsRecord::load(file);
  EXPECT_EQ(record.get("language"), "en");
  // A missing key reads as null here, which alone would look like a stored null; find answers with
  // an empty optional instead.
  EXPECT_EQ(record.get("nothing"), nullptr);
  EXPECT_FALSE(record.find("nothing").has_value());
  EXPECT_EQ(record.get_string("hotkey"), "<alt>+<space>");
  // input_device is one of the default keys, yet the fallback is returned: being present is not
  // enough for get_string.
  EXPECT_EQ(record.get_string("input_device", "fallback"), "fallback");

  SettingsJson favourites = record.get("favorite_languages");
  favourites.push_back("fr");  // a copy: the record is unchanged
  EXPECT_EQ(record.get("favorite_languages").size(), 2u);

  record.set("language", "ko");
  record.set("extra", 1);
  record.save();
  SettingsJson saved = storage::load_settings(file);
  EXPECT_EQ(saved["language"], "ko");
  EXPECT_EQ(saved["extra"], 1);
  // The file holds the changed keys and the untouched defaults alike, because a save writes the
  // full record.
  EXPECT_EQ(saved, record.snapshot());
}

TEST(SettingsRecord, AFileEditedByHandIsTakenInUnlessItIsHalfWritten) {
  ScratchDir dir("settings_edited");
  fs::path file = dir / "settings.json";
  nalfor::storage::SettingsRecord record = nalfor::storage::SettingsRecord::load(file);
  record.save();
  EXPECT_FALSE(record.reload_if_edited());  // our own write is no edit

  // Half-way through an edit: the record keeps what it has.
  std::ofstream(file, std::ios::binary) << "{\"language\": \"de\", ";
  // Text that doesn't parse is neither taken in nor allowed to reset the record to the defaults.
  EXPECT_FALSE(record.reload_if_edited());
  EXPECT_EQ(record.get("language"), "en");

  // The temporary stream closes at the end of this statement, so the bytes have reached the file
  // before the reload looks at it.
  std::ofstream(file, std::ios::binary) << R"({"language": "de", "replacements": [{"from": "a", "to": "b"}]})";
  EXPECT_TRUE(record.reload_if_edited());
  EXPECT_EQ(record.get("language"), "de");
  EXPECT_EQ(record.get("hotkey"), "<alt>+<space>");  // over the defaults, as at start-up

  // A change of our own after another edit keeps that edit in the file.
  std::ofstream(file, std::ios::binary) << R"({"language": "fr"})";
  // The record still holds "de" while the file now says "fr". The save takes in the edit first and
  // lays only the key set here over it, so both changes end up in the file; writing the record as
  // it stood would bring "de" back.
  record.set("insertion_mode", "keyboard");
  record.save();
  SettingsJson saved = storage::load_settings(file);
  EXPECT_EQ(saved["language"], "fr");
  EXPECT_EQ(saved["insertion_mode"], "keyboard");
}

TEST(SettingsRecord, ReadersOnOtherThreadsSeeWholeValues) {
  ScratchDir dir("settings_threads");
  nalfor::storage::SettingsRecord record(storage::DEFAULT_SETTINGS(), dir / "settings.json");
  // The two long values differ in length as well as in content, so a read that mixed the old and
  // the new one would equal none of the three accepted strings.
  const std::string long_a(4096, 'a');
  const std::string long_b(8192, 'b');
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    // The readers use the locals by reference, so they must be joined before the test ends. They
    // only count bad values, and the main thread judges the total after the joins.
    readers.emplace_back([&] {
      while (!done.load()) {
        std::string value = record.get_string("language");
        if (value != "en" && value != long_a && value != long_b) torn.fetch_add(1);
        (void)record.get("favorite_languages");
      }
    });
  }
  for (int i = 0; i < 2000; ++i) {
    record.set("language", i % 2 ? long_a : long_b);
    record.set("favorite_languages", SettingsJson::array({"en", i}));
    // Saves at 0, 500, 1000 and 1500, so that file writes also overlap with the readers.
    if (i % 500 == 0) record.save();
  }
  done = true;
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(torn.load(), 0);
}

TEST(Settings, ThreadsSettingConversion) {
  struct Case {
    const char* json;
    std::optional<int> expected;  // nothing: refused
  };
  // Fractions are cut towards zero, giving 2 for 2.9 and -1 for -1.5, and booleans count as 1 and
  // 0. A string must be one whole integer apart from a sign and outer spaces, so "4abc" is
  // refused. 9999999999 is above the int maximum of 2147483647 and is refused, not wrapped or
  // clamped.
  const std::vector<Case> cases = {
      {"4", 4},
      {"2.9", 2},
      {"-1.5", -1},
      {"true", 1},
      {"false", 0},
      {"\" +3 \"", 3},
      {"\"-2\"", -2},
      {"1e300", {}},
      {"-1e300", {}},
      {"9999999999", {}},
      {"\"4abc\"", {}},
      {"\"four\"", {}},
      {"\"\"", {}},
      {"null", {}},
      {"[4]", {}},
      {"{}", {}},
      {"\"99999999999\"", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    // The cases are written as JSON text so that the type is visible: with inner quotes -2 is a
    // string, without them it would be a number.
    SettingsJson value = SettingsJson::parse(c.json);
    if (c.expected) {
      EXPECT_EQ(storage::threads_setting(value), *c.expected);
    } else {
      EXPECT_THROW(storage::threads_setting(value), std::runtime_error);
    }
  }
}
