// The tray icon and its menus as the application builds them, read and
// clicked through the tray stand-in on its own thread.
#include <algorithm>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app_harness.h"
#include "core/notifications.h"
#include "core/version.h"
#include "shell/tray_actions.h"
#include "speech/transcriber.h"
#include "storage/history.h"
#include "storage/paths.h"
#include "storage/settings.h"

using namespace std::chrono_literals;
using nalfor::core::NalforApp;
using nalfor::platform::MenuRow;
using nalfor::testing::AppHarness;
using ::testing::ElementsAre;

namespace {

// Reduces one menu level to its labels in order, so that a whole level can be compared at once.
// Separators become "---"; submenus are not descended into.
std::vector<std::string> texts(const std::vector<MenuRow>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.separator ? "---" : r.text);
  return out;
}

// The result refers into the vector passed in. With a temporary such as h->tray->menu() it lasts
// only to the end of that statement, so callers copy the submenu or read a flag at once. A missing
// label throws, which fails the test with the label's name.
const MenuRow& row(const std::vector<MenuRow>& rows, const std::string& text) {
  for (const auto& r : rows)
    if (r.text == text) return r;
  throw std::runtime_error("no row " + text);
}

class TrayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The log folder below a scratch data folder (read once per process).
    static const nalfor::test_support::ScratchDir data("data");
    // A folder already given in the environment wins; otherwise the scratch folder keeps the tests
    // out of the user's own data.
    if (!nalfor::platform::get_env("NALFOR_DATA_DIR"))
      nalfor::platform::set_env("NALFOR_DATA_DIR", nalfor::platform::path_to_utf8(data.path()));
    h = std::make_unique<AppHarness>();
    h->start();
    // The model becomes ready on its own thread and says so in a balloon: wait
    // for it, so that it can't land among the balloons a test looks at.
    ASSERT_TRUE(h->pump_until_ready());
    // A few more turns let the GUI thread finish what was still queued when the ready balloon
    // came.
    h->pass(60ms);
  }
  void TearDown() override {
    // The harness goes first: its destructor joins the workers and ends the application. Only then
    // is the registered icon cleared, which is shared by the whole process and would otherwise
    // carry over to the next test.
    h.reset();
    nalfor::core::set_tray_icon(nullptr);
  }
  // Chooses a menu item and lets the GUI thread run what it queued.
  void click(const std::vector<std::string>& path) {
    // The path is matched against the labels as they stand now, so a test that renames a row must
    // use the new label next time. A failed ASSERT here leaves only click(), not the test that
    // called it.
    ASSERT_TRUE(h->tray->click(path));
    h->pass(60ms);
  }
  // Reads the file afresh, so it proves what was written and not what the application holds in
  // memory. A missing key comes back as null, so tests for absence use contains() instead.
  nlohmann::ordered_json saved(const std::string& key) {
    return nalfor::storage::load_settings(h->dir / "settings.json")[key];
  }
  std::unique_ptr<AppHarness> h;
};

}  // namespace

TEST_F(TrayTest, IconAndMainMenuRows) {
  EXPECT_EQ(h->tray->name(), "nalfor");
  EXPECT_TRUE(h->tray->running());
  // No icons folder: the violet square.
  EXPECT_EQ(h->tray->image().width, 32);
  // The first pixel as red, green, blue and alpha: opaque violet.
  EXPECT_EQ(std::vector<uint8_t>(h->tray->image().pixels.begin(), h->tray->image().pixels.begin() + 4),
            (std::vector<uint8_t>{139, 92, 246, 255}));
  auto rows = h->tray->menu();
  EXPECT_THAT(
      texts(rows),
      ElementsAre(h->app->status_line().tray_status_label(), "---", "Start / Stop Recording", "Hotkey: Alt + Space",
                  "---", "Language - English", "Microphone", "Recent transcriptions", "---", "Speech model", "Shortcut",
                  "Insert text by", "Vocabulary...", "Edit replacements", "---", "Start Nalfor when I sign in",
                  "Nalfor " + std::string(nalfor::core::VERSION) + " - open log folder", "---", "Quit"));
  // The status line and the hotkey row only inform, so both are disabled; the recording row
  // between them is the menu's default item.
  EXPECT_FALSE(rows[0].enabled);
  EXPECT_TRUE(rows[2].is_default);
  EXPECT_FALSE(rows[3].enabled);
}

TEST_F(TrayTest, StatusLineIsTheTooltipAndTheFirstRow) {
  h->app->status_line().update_tray_status("Nalfor - Testing");
  // The new status reaches the tray by way of the loop, so some turns must pass before the tooltip
  // and the row are read.
  h->pass(60ms);
  EXPECT_EQ(h->tray->title(), "Nalfor - Testing");
  EXPECT_EQ(h->tray->menu()[0].text, "Nalfor - Testing");
}

TEST_F(TrayTest, ChoosingALanguageSavesItNotifiesOnceAndRenamesTheRow) {
  // A copy of the submenu as it was before the choice; the favourites come first, the way to
  // manage them last.
  auto languages = row(h->tray->menu(), "Language - English").submenu;
  EXPECT_EQ(texts(languages)[0], "English");
  EXPECT_EQ(texts(languages)[1], "Multi (slower)");
  EXPECT_EQ(texts(languages)[2], "---");
  EXPECT_EQ(texts(languages).back(), "Manage favorites...");
  click({"Language - English", "Français"});
  EXPECT_EQ(saved("language"), "fr");
  EXPECT_EQ(h->tray->balloons().back().title, "Nalfor language");
  EXPECT_EQ(h->tray->balloons().back().message, "Français");
  // The row now carries the new language's name, so the second click needs the new path. An
  // unchanged count shows that choosing the current language again tells the user nothing.
  auto count = h->tray->balloons().size();
  click({"Language - Français", "Français"});  // already chosen: nothing
  EXPECT_EQ(h->tray->balloons().size(), count);
}

TEST_F(TrayTest, FavouritesToggleAndFallBackToTheDefaults) {
  click({"Language - English", "Manage favorites...", "English"});
  EXPECT_EQ(saved("favorite_languages"), nlohmann::ordered_json::array({"auto"}));
  click({"Language - English", "Manage favorites...", "Multi (slower)"});
  EXPECT_EQ(saved("favorite_languages"), nlohmann::ordered_json::array());
  // The saved list is now empty, and an empty list counts as the defaults: both are ticked again
  // although the file names neither.
  auto manage = row(row(h->tray->menu(), "Language - English").submenu, "Manage favorites...").submenu;
  EXPECT_TRUE(row(manage, "English").checked);
  EXPECT_TRUE(row(manage, "Multi (slower)").checked);
  // The toggle starts from the list in effect, not the one in the file: [] stands for en and auto,
  // so adding Deutsch gives en, auto, de rather than de alone.
  click({"Language - English", "Manage favorites...", "Deutsch"});
  EXPECT_EQ(saved("favorite_languages"), nlohmann::ordered_json::array({"en", "auto", "de"}));
}

TEST_F(TrayTest, MicrophoneChoiceGoesToTheSettingsAndTheRecorder) {
  auto mics = row(h->tray->menu(), "Microphone").submenu;
  EXPECT_THAT(texts(mics), ElementsAre("System default", "---", "Built-in Microphone [MME]"));
  EXPECT_TRUE(mics[0].checked);
  click({"Microphone", "Built-in Microphone [MME]"});
  EXPECT_EQ(saved("input_device"), 0);
  // The choice must reach the running recorder as well as the file, or it would wait for the next
  // start. The device is held as an index here, and std::get throws if it is anything else.
  ASSERT_TRUE(h->app->recorder().device.has_value());
  EXPECT_EQ(std::get<int>(*h->app->recorder().device), 0);
  EXPECT_EQ(h->tray->balloons().back().message, "Using device #0");
  // The harness derives the notifier's clock from the loop's manual time, so pass() moves the
  // cooldown along too. Without it the second balloon would be held back and back() would still
  // show the first.
  h->pass(1100ms);  // past the notification's cooldown
  click({"Microphone", "System default"});
  EXPECT_TRUE(saved("input_device").is_null());
  EXPECT_EQ(h->tray->balloons().back().message, "Default input");
}

TEST_F(TrayTest, HistoryRowsReplayAndClear) {
  EXPECT_THAT(texts(row(h->tray->menu(), "Recent transcriptions").submenu), ElementsAre("(no recent transcriptions)"));
  // One character over what a row shows in full: 61 letters are cut to 57 plus "...", which makes
  // 60.
  std::string long_text(61, 'a');
  nalfor::storage::add_to_history("first\nline", h->dir / "history.json");
  nalfor::storage::add_to_history(long_text, h->dir / "history.json");
  auto recent = row(h->tray->menu(), "Recent transcriptions").submenu;
  // The newest entry comes first, and a line break is shown as a space so that the row stays on
  // one line.
  EXPECT_THAT(texts(recent), ElementsAre(std::string(57, 'a') + "...", "first line", "---", "Clear history"));
  click({"Recent transcriptions", "first line"});
  // The row's label is flattened, but the text inserted is the stored one with its line break.
  EXPECT_EQ(h->field(), "first\nline");
  EXPECT_EQ(h->tray->balloons().back().message, "Pasted from history.");
  // Only the first pause is checked, so any later ones made while pasting don't matter.
  EXPECT_EQ(h->sleeper.pauses().front(), 0.05);
  click({"Recent transcriptions", "Clear history"});
  // Clearing removes the file itself instead of leaving an empty list behind.
  EXPECT_FALSE(std::filesystem::exists(h->dir / "history.json"));
}

TEST_F(TrayTest, ReplayWithABusyClipboardSaysSo) {
  nalfor::storage::add_to_history("again", h->dir / "history.json");
  // Another program holding the clipboard open. Pasting is the default way to insert, so the
  // replay can't go ahead: the user must be told and the field must stay empty.
  h->clipboard.hold_open(true);
  click({"Recent transcriptions", "again"});
  EXPECT_EQ(h->tray->balloons().back().message, "Clipboard unavailable.");
  EXPECT_EQ(h->field(), "");
}

TEST_F(TrayTest, AutostartWritesTheQuotedPathAndTogglesBack) {
  EXPECT_FALSE(row(h->tray->menu(), "Start Nalfor when I sign in").checked);
  click({"Start Nalfor when I sign in"});
  auto value = h->run_key->query("Nalfor");
  ASSERT_TRUE(value.has_value());
  // The quotes matter because Windows would otherwise split a path with spaces into a program and
  // its arguments.
  EXPECT_EQ(value->text, nalfor::shell::run_command(h->dir / "Nalfor.exe"));
  EXPECT_EQ(value->text.front(), '"');
  EXPECT_EQ(value->text.back(), '"');
  EXPECT_TRUE(row(h->tray->menu(), "Start Nalfor when I sign in").checked);
  EXPECT_EQ(h->tray->balloons().back().message, "Will start when you sign in.");
  auto count = h->tray->balloons().size();
  // The cooldown silences only the balloon; the switch itself must still take effect, so the value
  // is gone from the key.
  click({"Start Nalfor when I sign in"});  // within the cooldown: no second balloon
  EXPECT_FALSE(h->run_key->query("Nalfor").has_value());
  EXPECT_EQ(h->tray->balloons().size(), count);
  h->run_key->access_denied = true;
  click({"Start Nalfor when I sign in"});
  // The failure is told although the first balloon is only a few turns old, so the cooldown that
  // silenced the second click doesn't hide it. rfind with position 0 tests for a prefix; what
  // follows the colon is left open.
  EXPECT_EQ(h->tray->balloons().back().message.rfind("Could not change startup setting: ", 0), 0u);
}

TEST_F(TrayTest, LogFolderOpensInTheShell) {
  if (!nalfor::platform::get_env("NALFOR_DATA_DIR")) GTEST_SKIP() << "the log folder would be the user's own";
  std::filesystem::create_directories(nalfor::storage::LOG_DIR());
  click({"Nalfor " + std::string(nalfor::core::VERSION) + " - open log folder"});
  EXPECT_EQ(h->shell->opened().size(), 1u);
}

TEST_F(TrayTest, InsertTextByFollowsAndWritesTheSettings) {
  auto rows = row(h->tray->menu(), "Insert text by").submenu;
  EXPECT_THAT(texts(rows), ElementsAre("Pasting", "Typing", "---", "Put back my clipboard"));
  // Pasting and Typing are a radio pair, one excluding the other; putting back the clipboard is a
  // separate tick.
  EXPECT_TRUE(rows[0].checked && rows[0].radio);
  EXPECT_FALSE(rows[1].checked);
  EXPECT_TRUE(rows[3].checked && !rows[3].radio);
  click({"Insert text by", "Typing"});
  EXPECT_EQ(saved("insertion_mode"), "keyboard");
  click({"Insert text by", "Put back my clipboard"});
  EXPECT_EQ(saved("restore_clipboard"), false);
  // The earlier rows are a snapshot, so the menu must be read again to see the new ticks.
  rows = row(h->tray->menu(), "Insert text by").submenu;
  EXPECT_TRUE(rows[1].checked);
  EXPECT_FALSE(rows[3].checked);
  click({"Insert text by", "Pasting"});
  EXPECT_EQ(saved("insertion_mode"), "clipboard");
}

TEST_F(TrayTest, ShortcutModesAreWrittenOnlyOnceTheUserChoosesOne) {
  auto rows = row(h->tray->menu(), "Shortcut").submenu;
  EXPECT_THAT(texts(rows), ElementsAre("Press to start, press again to stop", "Hold to talk",
                                       "Tap to start and stop, or hold to talk", "---", "Change shortcut..."));
  EXPECT_TRUE(rows[0].checked);
  // The default, chosen again, leaves a file without the key as it was.
  click({"Shortcut", "Press to start, press again to stop"});
  EXPECT_FALSE(nalfor::storage::load_settings(h->dir / "settings.json").contains("hotkey_mode"));
  click({"Shortcut", "Hold to talk"});
  EXPECT_EQ(saved("hotkey_mode"), "hold");
  EXPECT_TRUE(row(h->tray->menu(), "Shortcut").submenu[1].checked);
  // Once the key is in the file, going back to the default writes "toggle" over "hold" and doesn't
  // remove the key.
  click({"Shortcut", "Press to start, press again to stop"});
  EXPECT_EQ(saved("hotkey_mode"), "toggle");
}

TEST_F(TrayTest, SpeechModelRowsSayWhatIsDownloadedAndAChoiceSwitchesOnceReady) {
  auto rows = row(h->tray->menu(), "Speech model").submenu;
  ASSERT_GE(rows.size(), 4u);
  EXPECT_EQ(rows[0].text.rfind("Automatic (", 0), 0u);
  EXPECT_FALSE(rows[0].checked);  // the harness asks for tiny
  EXPECT_TRUE(rows[1].separator);
  EXPECT_EQ(rows[2].text, "tiny - 75 MB, downloaded");
  EXPECT_TRUE(rows[2].checked);
  EXPECT_EQ(rows[3].text, "base - 145 MB to download");

  // A chosen model is saved at once and used once it is ready.
  nalfor::testing::place_model_files(h->dir / "models", "medium");
  // The files placed just above make this row say "downloaded", and the switch needs no download,
  // which would find no server here.
  click({"Speech model", "medium - 1530 MB, downloaded"});
  EXPECT_EQ(saved("model"), "medium");
  // The model loads on a worker thread, so the loop is turned until the balloon reports the
  // switch.
  ASSERT_TRUE(h->pump_until([&] {
    auto titles = h->balloon_titles();
    return std::find(titles.begin(), titles.end(), "Nalfor speech model") != titles.end();
  }));
  EXPECT_EQ(h->tray->balloons().back().message, "Now using the medium model.");
  EXPECT_TRUE(nalfor::speech::is_model_loaded("medium"));
  EXPECT_FALSE(nalfor::speech::is_model_loaded("tiny"));  // its memory went back
  EXPECT_TRUE(row(row(h->tray->menu(), "Speech model").submenu, "medium - 1530 MB, downloaded").checked);
}

TEST_F(TrayTest, ChangeShortcutRefusesATakenChordInTheDialogAndMakesAFreeOneLiveAndSaved) {
  using nalfor::platform::Chord;
  using nalfor::platform::Modifiers;
  click({"Shortcut", "Change shortcut..."});
  ASSERT_TRUE(h->dialogs->open_shortcut().has_value());
  EXPECT_EQ(h->dialogs->open_shortcut()->chord, AppHarness::ALT_SPACE);
  // The dialog's thread waits for the GUI thread, which this test turns.
  auto save = [&](Chord chord) {
    // The count is taken before the dialog's thread starts. Read later, it could already include
    // this answer, and the wait below would run to its limit.
    const int answers = h->dialogs->shortcut_answers();
    std::thread dialog([&] { h->dialogs->save_shortcut(chord); });
    h->pump_until([&] { return h->dialogs->shortcut_answers() > answers; });
    dialog.join();
  };
  const Chord taken{Modifiers::ctrl | Modifiers::shift, 'K'};
  h->hotkeys->take(taken);
  save(taken);
  EXPECT_EQ(h->dialogs->shortcut_reason(), "Ctrl + Shift + K is taken by another app. Choose another shortcut.");
  // A refusal leaves the old shortcut registered and saved, so the user is not left without one.
  EXPECT_THAT(h->hotkeys->registrations(), ElementsAre(AppHarness::ALT_SPACE));
  EXPECT_EQ(saved("hotkey"), "<alt>+<space>");

  const Chord free{Modifiers::ctrl | Modifiers::alt, 'D'};
  save(free);
  EXPECT_FALSE(h->dialogs->open_shortcut().has_value());
  // The new chord replaces the old one: exactly one registration remains.
  EXPECT_THAT(h->hotkeys->registrations(), ElementsAre(free));
  EXPECT_EQ(saved("hotkey"), "<ctrl>+<alt>+d");
  h->pass(60ms);
  EXPECT_EQ(h->tray->menu()[3].text, "Hotkey: Ctrl + Alt + D");
}

TEST_F(TrayTest, VocabularyDialogSavesWhatTheUserWroteAndCancelKeepsTheFile) {
  click({"Vocabulary..."});
  auto dialog = h->dialogs->open_text();
  ASSERT_TRUE(dialog.has_value());
  EXPECT_EQ(dialog->title, "Nalfor vocabulary");
  EXPECT_EQ(dialog->text, "");
  ASSERT_TRUE(h->dialogs->cancel());
  h->pass(60ms);
  // Cancelling must not even add an empty key.
  EXPECT_FALSE(nalfor::storage::load_settings(h->dir / "settings.json").contains("vocabulary"));

  click({"Vocabulary..."});
  click({"Vocabulary..."});  // brought forward, not opened twice
  // One request from the dialog that was cancelled and two from the clicks just made; the last
  // reaches the dialogs but opens no second window.
  EXPECT_EQ(h->dialogs->requests(), 3);
  ASSERT_TRUE(h->dialogs->save_text("Kubernetes, Nalfor\nMüller"));
  // Saving only queues the work; the file is written when the loop turns.
  h->pass(60ms);
  EXPECT_EQ(saved("vocabulary"), "Kubernetes, Nalfor\nMüller");
  click({"Vocabulary..."});
  EXPECT_EQ(h->dialogs->open_text()->text, "Kubernetes, Nalfor\nMüller");
}

TEST_F(TrayTest, EditReplacementsOpensTheSettingsFileWithTheKeyInIt) {
  click({"Edit replacements"});
  EXPECT_THAT(h->shell->edited(), ElementsAre(h->dir / "settings.json"));
  // The key is there as an empty list, which gives the user a place to write in.
  EXPECT_EQ(saved("replacements"), nlohmann::ordered_json::array());
}

TEST(SettingsAtStartUp, AFileWithATypoIsKeptAsBadAndTheUserIsToldOnce) {
  AppHarness::Options options;
  // The comma before the closing brace makes this invalid JSON. The CRLF line ends let the
  // comparison below show that the bytes were kept exactly.
  const std::string typo = "{\r\n  \"language\": \"fr\",\r\n}";
  // These bytes replace the settings the harness wrote. It also places the files of the model the
  // defaults resolve to, so the application can still become ready after the reset.
  options.settings_text = typo;
  AppHarness h(std::move(options));
  h.start();
  ASSERT_TRUE(h.pump_until_ready());
  h.pass(60ms);
  auto titles = h.balloon_titles();
  EXPECT_EQ(std::count(titles.begin(), titles.end(), "Nalfor settings reset"), 1);
  for (const auto& balloon : h.tray->balloons()) {
    if (balloon.title == "Nalfor settings reset") {
      EXPECT_NE(balloon.message.find("settings.json.bad"), std::string::npos) << balloon.message;
    }
  }
  std::ifstream kept(h.dir / "settings.json.bad", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), typo);
  // After the reset the file loads as the plain defaults; the French from the broken file is not
  // salvaged.
  EXPECT_EQ(nalfor::storage::load_settings(h.dir / "settings.json"), nalfor::storage::DEFAULT_SETTINGS());
  // Tests outside the fixture have no TearDown and must clear the process-wide icon themselves.
  nalfor::core::set_tray_icon(nullptr);
}

TEST(LanguageRow, ShowsAndTicksWhatDictationWillDo) {
  struct Case {
    const char* name;
    nlohmann::ordered_json language;
    std::string row;
    std::string ticked;
  };
  // Everything that is not a usable language code, and "AUTO" in capitals, must show as automatic
  // detection.
  const std::vector<Case> cases = {
      {"null", nullptr, "Language - Multi (slower)", "Multi (slower)"},
      {"number", 42, "Language - Multi (slower)", "Multi (slower)"},
      {"empty", "", "Language - Multi (slower)", "Multi (slower)"},
      {"AUTO", "AUTO", "Language - Multi (slower)", "Multi (slower)"},
      {"English", "en", "Language - English", "English"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AppHarness::Options options;
    options.settings["language"] = c.language;
    AppHarness h(std::move(options));
    h.start();
    h.pass(60ms);
    // Kept in a named variable because the row below is a reference into it.
    auto rows = h.tray->menu();
    const MenuRow& language = row(rows, c.row);
    std::vector<std::string> ticked;
    // Only this level is walked, so the ticks inside the submenu for favourites don't count.
    for (const auto& r : language.submenu)
      if (r.checked) ticked.push_back(r.text);
    EXPECT_EQ(ticked, std::vector<std::string>{c.ticked});
    // This test doesn't wait for the model to be ready, so its preparation may still be running;
    // it is joined before the icon is cleared and the next case starts.
    h.join_workers();
    nalfor::core::set_tray_icon(nullptr);
  }
}

TEST(SettingsAtStartUp, AFailedSaveIsToldAndTheNextSaveWritesEverything) {
  AppHarness::Options options;
  // A key the application doesn't know, which must survive a save.
  options.settings["foo"] = "kept";
  // A folder in the temporary file's place: no save can succeed for now.
  options.before_start = [](const std::filesystem::path& dir) {
    // The hook runs after the harness has written settings.json and before the application is
    // made, so only the application's own saves fail.
    std::filesystem::create_directory(dir / "settings.json.tmp");
  };
  AppHarness h(std::move(options));
  h.start();
  ASSERT_TRUE(h.pump_until_ready());
  h.pass(60ms);
  auto titles = h.balloon_titles();
  EXPECT_EQ(std::count(titles.begin(), titles.end(), "Nalfor settings not saved"), 1);

  // The folder is empty, so a plain remove is enough to make saving possible again.
  std::filesystem::remove(h.dir / "settings.json.tmp");
  // The literal is split because a hex escape takes every hex digit that follows: "\xA7" directly
  // before "ais" would swallow the "a".
  ASSERT_TRUE(h.tray->click({"Language - English",
                             "Fran\xC3\xA7"
                             "ais"}));
  h.pass(60ms);
  nalfor::storage::SettingsJson saved = nalfor::storage::load_settings(h.dir / "settings.json");
  EXPECT_EQ(saved["language"], "fr");
  // The later save writes the whole record, not just the language, so nothing from the failed one
  // is lost.
  EXPECT_EQ(saved["foo"], "kept");
  EXPECT_EQ(saved.size(), 10u);
  h.join_workers();
  nalfor::core::set_tray_icon(nullptr);
}
