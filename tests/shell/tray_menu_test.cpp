/*
 * Checks how the tray menu's rows are built from the program's state, the stored settings and the
 * lists of languages, devices and recent texts. The builders return MenuItems holding labels,
 * marks and callbacks. resolve_menu() turns those into plain MenuRows, which the tests compare by
 * text, mark and kind, while choose() runs a row's action by its label. The callbacks only record
 * what they are given, so no icon is needed.
 */
#include "shell/tray_menu.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "platform/standin/tray_icon_standin.h"

namespace nalfor::shell {
namespace {

using platform::MenuRow;
using platform::resolve_menu;
using json = nlohmann::ordered_json;

// The two defaults are the first and the last entry here, so moving them to the top visibly
// changes the order.
const std::vector<LanguageOption> CATALOGUE{
    {"en", "English"}, {"fr", "Français"}, {"zh", "中文"}, {"de", "Deutsch"}, {"auto", "Multi (slower)"}};
constexpr std::array<std::string_view, 2> DEFAULTS{"en", "auto"};

// Separators become "---", so one comparison covers the texts, their order and the grouping.
std::vector<std::string> texts(const std::vector<MenuRow>& rows) {
  std::vector<std::string> out;
  for (const auto& row : rows) out.push_back(row.separator ? "---" : row.text);
  return out;
}

// Takes radio marks and ticks alike; tests that care about the kind look at radio themselves.
std::vector<std::string> marked_texts(const std::vector<MenuRow>& rows) {
  std::vector<std::string> out;
  for (const auto& row : rows) {
    if (row.checked) out.push_back(row.text);
  }
  return out;
}

// Runs the action of the row with this text.
void choose(const std::vector<MenuItem>& items, const std::string& text) {
  // Looks at the top level only, not inside submenus, and the first row with the label wins.
  for (const auto& item : items) {
    if (!item.separator && item.label() == text) {
      // ASSERT and FAIL leave only this helper; the calling test goes on and is marked as failed.
      ASSERT_TRUE(item.action) << text;
      item.action();
      return;
    }
  }
  FAIL() << "no row " << text;
}

std::vector<MenuItem> one_row(const std::string& text) {
  MenuItem item;
  item.text = text;
  return {item};
}

// Each action adds its own word to calls, and each submenu has one row with its own text, so a
// callback wired to the wrong row shows up. The actions hold this and must not outlive the
// fixture.
struct MainMenuFixture : ::testing::Test {
  std::vector<std::string> calls;
  MainMenuActions actions() {
    MainMenuActions a;
    a.toggle_recording = [this] { calls.push_back("toggle"); };
    a.toggle_autostart = [this] { calls.push_back("autostart"); };
    a.open_log_folder = [this] { calls.push_back("log"); };
    a.quit = [this] { calls.push_back("quit"); };
    a.language_items = [] { return one_row("English"); };
    a.microphone_items = [] { return one_row("System default"); };
    a.history_items = [] { return one_row("(no recent transcriptions)"); };
    a.model_items = [] { return one_row("Automatic (small)"); };
    a.shortcut_items = [] { return one_row("Hold to talk"); };
    a.insertion_items = [] { return one_row("Pasting"); };
    a.edit_vocabulary = [this] { calls.push_back("vocabulary"); };
    a.edit_replacements = [this] { calls.push_back("replacements"); };
    return a;
  }
};

TEST_F(MainMenuFixture, RowsInOrderWithTheirKindsAndActions) {
  // The fields in order: status line, shortcut, language name, autostart on or off, version.
  MainMenuState state{"Nalfor - Idle", "Alt + Space", "Français", true, "2.72"};
  const auto items = main_menu_items(state, actions());
  const auto rows = resolve_menu(items);
  EXPECT_EQ(texts(rows), (std::vector<std::string>{
                             "Nalfor - Idle", "---", "Start / Stop Recording", "Hotkey: Alt + Space", "---",
                             "Language - Français", "Microphone", "Recent transcriptions", "---", "Speech model",
                             "Shortcut", "Insert text by", "Vocabulary...", "Edit replacements", "---",
                             "Start Nalfor when I sign in", "Nalfor 2.72 - open log folder", "---", "Quit"}));
  EXPECT_FALSE(rows[0].enabled);
  EXPECT_FALSE(rows[0].has_action);
  EXPECT_TRUE(rows[2].is_default);
  // Row 2 is the only default, so what a click on the icon runs is never in doubt.
  EXPECT_EQ(std::count_if(rows.begin(), rows.end(), [](const MenuRow& r) { return r.is_default; }), 1);
  EXPECT_FALSE(rows[3].enabled);
  // Rows that open a submenu have no action of their own. The gap at 8 is a separator.
  for (int i : {5, 6, 7, 9, 10, 11}) {
    EXPECT_TRUE(rows[i].has_submenu) << i;
    EXPECT_FALSE(rows[i].has_action) << i;
  }
  EXPECT_EQ(rows[6].submenu[0].text, "System default");
  EXPECT_EQ(rows[9].submenu[0].text, "Automatic (small)");
  // The autostart flag of the state shows as a tick, not as a radio mark.
  EXPECT_TRUE(rows[15].checked);
  EXPECT_FALSE(rows[15].radio);

  // The rows are chosen from top to bottom, so calls must list their words in that same order.
  for (const char* text : {"Start / Stop Recording", "Vocabulary...", "Edit replacements",
                           "Start Nalfor when I sign in", "Nalfor 2.72 - open log folder", "Quit"}) {
    choose(items, text);
  }
  EXPECT_EQ(calls, (std::vector<std::string>{"toggle", "vocabulary", "replacements", "autostart", "log", "quit"}));
}

TEST_F(MainMenuFixture, WithoutAShortcutTheMenuSaysHowToRecord) {
  // Without a shortcut only the text of row 3 changes; the row stays, so the autostart row is
  // still number 15.
  const auto rows =
      resolve_menu(main_menu_items({"Nalfor - Starting...", std::nullopt, "English", false, "2.72"}, actions()));
  EXPECT_EQ(rows[3].text, "Hotkey unavailable - use this menu to record");
  EXPECT_FALSE(rows[15].checked);
}

// Null, an empty list and a value that is not a list all give the defaults. A list with entries is
// only filtered, even down to nothing: "xx", "EN" and 3 leave an empty result, not the defaults.
// Codes are compared with their letter case, and the stored order is kept.
TEST(Favorites, StoredListIsFilteredOrReplacedByTheDefaults) {
  const struct {
    json stored;
    std::vector<std::string> favorites;
  } cases[] = {
      {json(), {"en", "auto"}},           {json::array(), {"en", "auto"}},
      {json("de"), {"en", "auto"}},       {json::array({"de", "xx", "fr"}), {"de", "fr"}},
      {json::array({"xx", "EN", 3}), {}}, {json::array({"auto"}), {"auto"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(effective_favorites(c.stored, CATALOGUE, DEFAULTS), c.favorites) << c.stored.dump();
  }
}

TEST(Favorites, TogglingRemovesEveryOccurrenceOrAppends) {
  EXPECT_EQ(toggled_favorites({"en", "auto"}, "en"), (std::vector<std::string>{"auto"}));
  EXPECT_EQ(toggled_favorites({"auto"}, "auto"), std::vector<std::string>{});
  // Both copies of "de" go at once; removing only the first would leave the language a favourite
  // after the click.
  EXPECT_EQ(toggled_favorites({"de", "fr", "de"}, "de"), (std::vector<std::string>{"fr"}));
  EXPECT_EQ(toggled_favorites({"de"}, "fr"), (std::vector<std::string>{"de", "fr"}));
  // An emptied list brings the defaults back; an unknown code drops out at the next toggle.
  EXPECT_EQ(effective_favorites(json::array(), CATALOGUE, DEFAULTS), (std::vector<std::string>{"en", "auto"}));
  const auto start = effective_favorites(json::array({"de", "xx", "fr"}), CATALOGUE, DEFAULTS);
  EXPECT_EQ(toggled_favorites(start, "zh"), (std::vector<std::string>{"de", "fr", "zh"}));
}

TEST(LanguageMenu, FavouritesFirstThenTheRestInTableOrder) {
  std::vector<std::string> selected;
  const auto favorites = effective_favorites(json(), CATALOGUE, DEFAULTS);
  // French is the current language but not a favourite, so the mark has to appear in the lower
  // section.
  const auto items = language_items(
      CATALOGUE, favorites, "fr", [&](std::string code) { selected.push_back(code); },
      [] { return std::vector<MenuItem>{}; });
  const auto rows = resolve_menu(items);
  EXPECT_EQ(texts(rows), (std::vector<std::string>{"English", "Multi (slower)", "---", "Français", "中文", "Deutsch",
                                                   "---", "Manage favorites..."}));
  EXPECT_EQ(marked_texts(rows), std::vector<std::string>{"Français"});
  EXPECT_TRUE(rows[0].radio);
  EXPECT_TRUE(rows.back().has_submenu);
  choose(items, "中文");
  choose(items, "Multi (slower)");
  // The callback gets the language code, not the label shown in the row.
  EXPECT_EQ(selected, (std::vector<std::string>{"zh", "auto"}));
}

TEST(LanguageMenu, DefaultSettingsOverTheProgramsCatalogue) {
  const auto favorites = effective_favorites(json());
  const auto rows = resolve_menu(language_items(catalogue(), favorites, "en", [](std::string) {}, {}));
  // Two favourites, a separator, the 19 other languages, then a separator and the Manage row: 24
  // rows.
  ASSERT_EQ(rows.size(), 2u + 1u + 19u + 2u);
  EXPECT_EQ(rows[0].text, "English");
  EXPECT_EQ(rows[1].text, "Multi (slower)");
  EXPECT_TRUE(rows[2].separator);
  EXPECT_EQ(rows[3].text,
            "Fran\xC3\xA7"
            "ais");
  // The others start at row 3, so the last of the 19 is at 3 + 18 = 21.
  EXPECT_EQ(rows[21].text, "Polski");
  EXPECT_TRUE(rows[22].separator);
  EXPECT_EQ(rows[23].text, "Manage favorites...");
  EXPECT_EQ(marked_texts(rows), std::vector<std::string>{"English"});

  // Only unknown codes: no favourites section, all 21 in table order.
  const auto none =
      resolve_menu(language_items(catalogue(), effective_favorites(json::array({"EN"})), "en", [](std::string) {}, {}));
  // Without favourites the separator below them goes too: 21 languages, one separator and the
  // Manage row.
  ASSERT_EQ(none.size(), 21u + 2u);
  EXPECT_EQ(none[0].text, "English");
  EXPECT_EQ(none[20].text, "Multi (slower)");
}

// The list had an entry, so the defaults do not come back. The menu must then start with a
// language and not with a separator.
TEST(LanguageMenu, NoFavouritesMeansNoFavouritesSection) {
  const auto favorites = effective_favorites(json::array({"xx"}), CATALOGUE, DEFAULTS);
  const auto rows = resolve_menu(language_items(CATALOGUE, favorites, "en", [](std::string) {}, {}));
  EXPECT_EQ(texts(rows), (std::vector<std::string>{"English", "Français", "中文", "Deutsch", "Multi (slower)", "---",
                                                   "Manage favorites..."}));
}

// In the table French comes before German; the favourites keep the stored order instead, while the
// rest follows the table.
TEST(LanguageMenu, StoredFavouritesKeepTheirOrder) {
  const auto favorites = effective_favorites(json::array({"de", "xx", "fr"}), CATALOGUE, DEFAULTS);
  const auto rows = resolve_menu(language_items(CATALOGUE, favorites, "en", [](std::string) {}, {}));
  EXPECT_EQ(texts(rows), (std::vector<std::string>{"Deutsch", "Français", "---", "English", "中文", "Multi (slower)",
                                                   "---", "Manage favorites..."}));
}

// This list stays in table order, favourites or not, so a row does not move when it is ticked. The
// marks are ticks and not radio marks, because several can be on at once.
TEST(LanguageMenu, ManageFavouritesTicksEachFavourite) {
  std::vector<std::string> toggled;
  const auto items = favorite_toggle_items(CATALOGUE, {"en", "auto"}, [&](std::string c) { toggled.push_back(c); });
  const auto rows = resolve_menu(items);
  EXPECT_EQ(texts(rows), (std::vector<std::string>{"English", "Français", "中文", "Deutsch", "Multi (slower)"}));
  EXPECT_EQ(marked_texts(rows), (std::vector<std::string>{"English", "Multi (slower)"}));
  for (const auto& row : rows) EXPECT_FALSE(row.radio);
  choose(items, "Deutsch");
  EXPECT_EQ(toggled, std::vector<std::string>{"de"});
}

// A row type of the test's own: language_options() accepts it, so it is not tied to the type of
// the real catalogue.
struct FakeLanguageRow {
  std::string_view code, english_name, native_name;
};

TEST(LanguageMenu, OptionsComeFromCatalogueRows) {
  const std::array<FakeLanguageRow, 2> rows{{{"en", "English", "English"}, {"fr", "French", "Français"}}};
  const auto options = language_options(rows);
  ASSERT_EQ(options.size(), 2u);
  EXPECT_EQ(options[1].code, "fr");
  // The label is the native name; the English one would be "French".
  EXPECT_EQ(options[1].name, "Français");
}

// The setting is compared with the device's number, not its place in the list: 4 marks the second
// device. A number that is not in the list, or the text "4", marks nothing, so the menu doesn't
// claim that the system default is in use.
TEST(MicrophoneMenu, MarksTheStoredChoiceOnly) {
  const std::vector<InputDevice> devices{{1, "Mic [MME]"}, {4, "Headset [WDM-KS]"}};
  const struct {
    json setting;
    std::vector<std::string> marked;
  } cases[] = {
      {json(), {"System default"}},
      {json(4), {"Headset [WDM-KS]"}},
      {json(7), {}},
      {json("4"), {}},
  };
  for (const auto& c : cases) {
    const auto rows = resolve_menu(microphone_items(c.setting, devices, [](std::optional<int>) {}));
    EXPECT_EQ(texts(rows), (std::vector<std::string>{"System default", "---", "Mic [MME]", "Headset [WDM-KS]"}));
    EXPECT_EQ(marked_texts(rows), c.marked) << c.setting.dump();
    EXPECT_TRUE(rows[0].radio);
    EXPECT_TRUE(rows[3].radio);
  }
}

TEST(MicrophoneMenu, ChoicesAndTheEmptyList) {
  std::vector<std::optional<int>> chosen;
  const auto items = microphone_items(json(1), {{1, "Mic"}}, [&](std::optional<int> d) { chosen.push_back(d); });
  choose(items, "System default");
  choose(items, "Mic");
  // The system default is passed on as nullopt, a device as its number.
  EXPECT_EQ(chosen, (std::vector<std::optional<int>>{std::nullopt, 1}));

  const auto empty = resolve_menu(microphone_items(json(), {}, [](std::optional<int>) {}));
  // A disabled note takes the place of the devices, so the menu does not end in a separator. The
  // system default can still be chosen.
  EXPECT_EQ(texts(empty), (std::vector<std::string>{"System default", "---", "(no input devices found)"}));
  EXPECT_FALSE(empty[2].enabled);
  EXPECT_TRUE(empty[0].checked);
}

// A null setting and nullopt both mean the system default. Otherwise the setting must be a number,
// so the text "2" is not device 2.
TEST(MicrophoneMenu, SameChoiceAndNotices) {
  EXPECT_TRUE(device_setting_equals(json(), std::nullopt));
  EXPECT_FALSE(device_setting_equals(json(2), std::nullopt));
  EXPECT_TRUE(device_setting_equals(json(2), 2));
  EXPECT_FALSE(device_setting_equals(json(), 2));
  EXPECT_FALSE(device_setting_equals(json("2"), 2));
  EXPECT_EQ(microphone_notice(std::nullopt), "Default input");
  EXPECT_EQ(microphone_notice(3), "Using device #3");
}

// Up to 60 characters pass unchanged; a longer text is cut to 57 plus three dots, which is 60
// again. Characters are counted, not bytes: 60 é take 120 bytes and stay whole, and 70 four-byte
// emoji are cut after the 57th, never inside one. Each line break becomes a space, also at the
// end, as in "one two ".
TEST(HistoryMenu, PreviewIsOneLineOfAtMostSixtyCharacters) {
  const std::string e_acute = "\xC3\xA9";
  auto repeat = [](const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  const struct {
    std::string text, preview;
  } cases[] = {
      {"", ""},
      {"short", "short"},
      {repeat("a", 60), repeat("a", 60)},
      {repeat("a", 61), repeat("a", 57) + "..."},
      {"one\ntwo\n", "one two "},
      {repeat(e_acute, 60), repeat(e_acute, 60)},
      {repeat(e_acute, 61), repeat(e_acute, 57) + "..."},
      {repeat("\xF0\x9F\x98\x80", 70), repeat("\xF0\x9F\x98\x80", 57) + "..."},
  };
  for (const auto& c : cases) EXPECT_EQ(history_preview(c.text), c.preview) << c.text;
}

TEST(HistoryMenu, RowsReplayTheFullTextAndEndWithClear) {
  std::vector<std::string> replayed;
  int cleared = 0;
  // 9 characters with the line break plus 80 make 89, so the preview is "line one ", 48 x and the
  // dots.
  const std::string long_text = "line one\n" + std::string(80, 'x');
  const auto items = history_items(
      {long_text, "newer? no: older"}, [&](std::string t) { replayed.push_back(t); }, [&] { ++cleared; });
  const auto rows = resolve_menu(items);
  EXPECT_EQ(texts(rows),
            (std::vector<std::string>{history_preview(long_text), "newer? no: older", "---", "Clear history"}));
  // Items and rows share their positions: 0 is the long text and 3 is Clear history, after the
  // separator at 2.
  items[0].action();
  items[3].action();
  // The action passes on the full text with its line break, not the shortened label.
  EXPECT_EQ(replayed, std::vector<std::string>{long_text});
  EXPECT_EQ(cleared, 1);
}

TEST(HistoryMenu, EmptyHistoryShowsOnlyADisabledRow) {
  const auto rows = resolve_menu(history_items(
      {}, [](std::string) {}, [] {}));
  // With nothing to clear, the separator and the Clear row are left out as well.
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].text, "(no recent transcriptions)");
  EXPECT_FALSE(rows[0].enabled);
}

}  // namespace
}  // namespace nalfor::shell
