// The dictation cycle end to end, in process, on the stand-ins: shortcut
// presses on the stand-in desktop, a recording fed from a WAV file, a scripted
// speech model, the text in the stand-in's focused field and in history.json.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <fstream>

#include "app_harness.h"
#include "audio/recorder.h"
#include "log_capture.h"
#include "platform/environment.h"
#include "shell/waveform_window.h"
#include "storage/history.h"
#include "support/loopback_hub.h"

using namespace std::chrono_literals;
using nalfor::core::DictationState;
using nalfor::core::NalforApp;
using nalfor::testing::AppHarness;
using nalfor::testing::SpeechScript;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace {

// The tray's tooltip history: every status label applied, in order.
class TitleLog {
 public:
  static std::vector<std::string> statuses(const std::vector<std::string>& titles) {
    std::vector<std::string> out;
    for (const auto& t : titles)
      if (out.empty() || out.back() != t) out.push_back(t);
    return out;
  }
};

std::filesystem::path phrase_wav(const std::filesystem::path& dir) {
#ifdef NALFOR_PHRASE_WAV
  if (std::filesystem::exists(NALFOR_PHRASE_WAV)) return NALFOR_PHRASE_WAV;
#endif
  // Without espeak-ng a steady tone stands in for speech.
  return nalfor::testing::write_wav(dir / "phrase.wav", 2.5, true);
}

class CycleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    nalfor::platform::set_env("NALFOR_TEST_INPUT_WAV", std::nullopt);
    nalfor::platform::set_env("NALFOR_KEEP_WAV", std::nullopt);
    nalfor::platform::set_env("NALFOR_DEBUG", "1");
    SpeechScript& s = SpeechScript::get();
    std::lock_guard lock(s.mutex);
    s.text = "hello from the test";
    s.calls = 0;
    s.load_gate_open = true;
  }
  void TearDown() override {
    h.reset();
    nalfor::core::set_tray_icon(nullptr);
    nalfor::platform::set_env("NALFOR_TEST_INPUT_WAV", std::nullopt);
    nalfor::platform::set_env("NALFOR_DEBUG", std::nullopt);
  }

  AppHarness& make(AppHarness::Options options = {}) {
    h = std::make_unique<AppHarness>(std::move(options));
    return *h;
  }

  void feed(const std::filesystem::path& wav) {
    nalfor::platform::set_env("NALFOR_TEST_INPUT_WAV", nalfor::platform::path_to_utf8(wav));
  }

  bool ready() { return h->pump_until_ready(); }

  // Press, let the recording take in `blocks` of input, 2 s later press again,
  // and wait for the cycle to come back to idle.
  // idle_limit: how long the transcription may take (the real engine is slow under the sanitizers).
  void dictate(int blocks = 90, std::chrono::seconds idle_limit = std::chrono::seconds(20)) {
    ASSERT_TRUE(h->press());
    ASSERT_TRUE(h->pump_until([&] { return h->app->cycle().state() == DictationState::recording; }));
    int start = h->fed_blocks.load();
    ASSERT_TRUE(h->pump_until([&] { return h->fed_blocks.load() - start >= blocks; }));
    h->pass(2000ms);
    ASSERT_TRUE(h->press());
    // A quick worker may bring the cycle back to idle within the turn that stopped it.
    ASSERT_TRUE(h->pump_until([&] { return h->app->cycle().state() != DictationState::recording; }));
    ASSERT_TRUE(h->pump_until([&] { return h->app->cycle().state() == DictationState::idle; }, idle_limit));
    h->join_workers();
    h->pass(60ms);
  }

  std::vector<std::string> titles() { return TitleLog::statuses(h->tray->titles()); }

  bool temp_folder_empty() { return std::filesystem::is_empty(h->dir / "tmp"); }

  std::unique_ptr<AppHarness> h;
};

}  // namespace

TEST_F(CycleTest, FirstStartDownloadsTheModelThenADictationLandsInTheFocusedFieldAndHistory) {
  auto* server = nalfor::test_support::LoopbackHub::get();
  if (!server) GTEST_SKIP() << "no loopback model server here";
  AppHarness::Options options;
  options.model_present = false;
  options.base_url = server->base();
  make(std::move(options));
  feed(phrase_wav(h->dir));
  std::vector<std::string> lines = nalfor::testing::logged_lines([&] {
    h->start();
    ASSERT_TRUE(ready());
    h->pass(60ms);
    dictate();
  });

  EXPECT_EQ(h->field(), "hello from the test");
  auto entries = nalfor::storage::load_history(h->dir / "history.json");
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(nalfor::storage::history_entry_text(entries.front()), "hello from the test");
  EXPECT_EQ(h->app->cycle().state(), DictationState::idle);
  EXPECT_EQ(h->app->cycle().recording_started_ts(), 0.0);
  EXPECT_FALSE(h->overlay->visible);
  EXPECT_TRUE(temp_folder_empty());
  // The recording reached the model whole: at least the phrase's length.
  EXPECT_GT(SpeechScript::get().last_samples, 16000u);

  EXPECT_THAT(h->balloon_titles(), ElementsAre("Nalfor is downloading its speech model", "Nalfor is ready"));
  auto statuses = titles();
  auto at = [&](const std::string& s) { return std::find(statuses.begin(), statuses.end(), s) - statuses.begin(); };
  ASSERT_LT(at("Nalfor - Loading speech model (tiny)..."), long(statuses.size()));
  EXPECT_LT(at("Nalfor - Loading speech model (tiny)..."), at("Nalfor - Idle"));
  EXPECT_THAT(std::vector<std::string>(statuses.end() - 3, statuses.end()),
              ElementsAre("Nalfor - Recording...", "Nalfor - Transcribing...", "Nalfor - Idle"));

  auto has = [&](const std::string& prefix) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
  };
  EXPECT_TRUE(has("Nalfor hotkey enabled (<alt>+<space>) via win32"));
  EXPECT_TRUE(has("Nalfor recording started (device: test wav/default)"));
  EXPECT_TRUE(has("Nalfor transcribed 19 chars in "));
  EXPECT_TRUE(has("Nalfor transcription inserted (19 chars)"));
  EXPECT_TRUE(has("Nalfor toast: Nalfor is ready - Press Alt + Space to dictate into any app."));
  // The recent-transcriptions submenu shows the new text.
  auto menu = h->tray->menu();
  auto recent = std::find_if(menu.begin(), menu.end(), [](auto& r) { return r.text == "Recent transcriptions"; });
  ASSERT_NE(recent, menu.end());
  EXPECT_EQ(recent->submenu.front().text, "hello from the test");
}

TEST_F(CycleTest, SilentRecordingIsNotTranscribed) {
  make();
  feed(nalfor::testing::write_wav(h->dir / "silence.wav", 2.0, false));
  h->start();
  ASSERT_TRUE(ready());
  h->pass(60ms);
  auto before = h->balloon_titles().size();
  dictate(40);
  std::vector<std::string> after = h->balloon_titles();
  EXPECT_THAT(std::vector<std::string>(after.begin() + long(before), after.end()), ElementsAre("Nalfor heard nothing"));
  EXPECT_EQ(SpeechScript::get().calls, 0);
  EXPECT_TRUE(temp_folder_empty());
  EXPECT_EQ(h->field(), "");
  EXPECT_TRUE(nalfor::storage::load_history(h->dir / "history.json").empty());
}

TEST_F(CycleTest, VocabularySettingIsGivenToTheModelAsItsInitialPrompt) {
  AppHarness::Options options;
  options.settings["vocabulary"] = "Nalfor, Dvo\xC5\x99\xC3\xA1k";
  make(std::move(options));
  feed(phrase_wav(h->dir));
  h->start();
  ASSERT_TRUE(ready());
  h->pass(60ms);
  dictate(40);
  std::lock_guard lock(SpeechScript::get().mutex);
  EXPECT_EQ(SpeechScript::get().calls, 1);
  EXPECT_EQ(SpeechScript::get().last_initial_prompt, "Nalfor, Dvo\xC5\x99\xC3\xA1k");
}

TEST_F(CycleTest, ReplacementsEditedByHandApplyFromTheNextDictationAndLaterChoicesKeepThem) {
  make();
  feed(phrase_wav(h->dir));
  h->start();
  ASSERT_TRUE(ready());
  h->pass(60ms);
  // As the user would in an editor while the program runs.
  nalfor::storage::SettingsJson edited = nalfor::storage::load_settings(h->dir / "settings.json");
  edited["replacements"] = nlohmann::ordered_json::parse(R"([{"from": "hello", "to": "goodbye"}])");
  nalfor::storage::save_settings(edited, h->dir / "settings.json");
  dictate(40);
  EXPECT_EQ(h->field(), "goodbye from the test");
  // A choice made in the tray afterwards saves the whole record: the edit stays.
  ASSERT_TRUE(h->tray->click({"Insert text by", "Typing"}));
  h->pass(60ms);
  EXPECT_EQ(nalfor::storage::load_settings(h->dir / "settings.json")["replacements"], edited["replacements"]);
}

TEST_F(CycleTest, MicrophoneThatCannotOpenLeavesTheCycleIdleAndTheNextPressTriesAgain) {
  AppHarness::Options options;
  options.microphone_works = false;
  make(std::move(options));
  h->start();
  ASSERT_TRUE(ready());
  h->pass(60ms);
  std::vector<std::string> lines = nalfor::testing::logged_lines([&] {
    ASSERT_TRUE(h->press());
    ASSERT_TRUE(h->pump_until([&] { return h->tray->title() == "Nalfor - Microphone unavailable"; }));
  });
  EXPECT_EQ(h->app->cycle().state(), DictationState::idle);
  EXPECT_EQ(h->app->cycle().recording_started_ts(), 0.0);
  EXPECT_FALSE(h->overlay->visible);
  EXPECT_EQ(h->tray->title(), "Nalfor - Microphone unavailable");
  EXPECT_EQ(h->balloon_titles().back(), "Nalfor microphone error");
  EXPECT_THAT(lines, ::testing::Contains(HasSubstr("Recording start failed: ")));
  auto attempts = h->audio->attempts().size();
  h->pass(400ms);
  ASSERT_TRUE(h->press());
  EXPECT_TRUE(h->pump_until([&] { return h->audio->attempts().size() > attempts; }));
}

TEST_F(CycleTest, DictationWhileTheModelLoadsWaitsForIt) {
  {
    std::lock_guard lock(SpeechScript::get().mutex);
    SpeechScript::get().load_gate_open = false;
  }
  AppHarness::Options options;
  options.settings["model"] = "base";  // a name no other test loads in this process
  make(std::move(options));
  feed(phrase_wav(h->dir));
  h->start();
  ASSERT_TRUE(h->press());
  ASSERT_TRUE(h->pump_until([&] { return h->app->cycle().state() == DictationState::recording; }));
  ASSERT_TRUE(h->pump_until([&] { return h->fed_blocks.load() >= 40; }));
  h->pass(2000ms);
  ASSERT_TRUE(h->press());
  ASSERT_TRUE(h->pump_until([&] {
    auto b = h->tray->balloons();
    return !b.empty() && b.back().message == "Speech model still loading - transcribing once it is ready.";
  }));
  h->pass(300ms);
  EXPECT_EQ(h->app->cycle().state(), DictationState::transcribing);
  {
    std::lock_guard lock(SpeechScript::get().mutex);
    SpeechScript::get().load_gate_open = true;
  }
  SpeechScript::get().gate.notify_all();
  ASSERT_TRUE(h->pump_until([&] { return h->app->cycle().state() == DictationState::idle; }));
  h->join_workers();
  EXPECT_EQ(h->field(), "hello from the test");
}

// Outcomes of the worker after the recording, one application each.
struct Outcome {
  const char* name;
  nlohmann::ordered_json settings;
  std::string spoken;
  std::function<void(AppHarness&)> arrange;
  std::string toast;  // the last balloon's title, empty: none after "ready"
  std::string field;
  bool in_history;
};

class OutcomeTest : public CycleTest, public ::testing::WithParamInterface<Outcome> {};

TEST_P(OutcomeTest, EndsIdleWithTheWavGone) {
  const Outcome& o = GetParam();
  {
    std::lock_guard lock(SpeechScript::get().mutex);
    SpeechScript::get().text = o.spoken;
  }
  AppHarness::Options options;
  for (auto& [k, v] : o.settings.items()) options.settings[k] = v;
  make(std::move(options));
  if (o.arrange) o.arrange(*h);
  feed(phrase_wav(h->dir));
  h->start();
  // A threads setting that dictation can't use fails the preparation at once, saying why.
  const bool usable_threads = o.settings.find("threads") == o.settings.end() || o.settings["threads"].is_number() ||
                              o.settings["threads"] == " 2 ";
  const std::string prepared = usable_threads ? "Nalfor is ready" : "Nalfor could not prepare its speech model";
  ASSERT_TRUE(h->pump_until([&] {
    auto titles = h->balloon_titles();
    return std::find(titles.begin(), titles.end(), prepared) != titles.end();
  }));
  if (!usable_threads) {
    EXPECT_THAT(h->tray->balloons().back().message, HasSubstr("\"threads\" setting"));
  }
  h->pass(60ms);
  std::vector<std::string> lines = nalfor::testing::logged_lines([&] { dictate(40); });
  if (HasFailure()) {
    std::cout << "fed blocks: " << h->fed_blocks.load() << "\n";
    for (const auto& line : lines) std::cout << "  " << line << "\n";
  }
  std::string last = h->balloon_titles().back();
  EXPECT_EQ(last, o.toast.empty() ? prepared : o.toast);
  EXPECT_EQ(h->field(), o.field);
  EXPECT_EQ(!nalfor::storage::load_history(h->dir / "history.json").empty(), o.in_history);
  EXPECT_EQ(h->app->cycle().state(), DictationState::idle);
  EXPECT_EQ(h->tray->title(), "Nalfor - Idle");
  EXPECT_TRUE(temp_folder_empty());
  std::size_t kept = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(h->dir / "failed recordings", ec)) {
    kept += entry.path().extension() == ".wav";
  }
  if (o.toast == "Nalfor transcription failed") {
    EXPECT_THAT(lines, ::testing::Contains(HasSubstr("Transcription error: ")));
    // Nothing spoken is lost: the recording is kept, and the notification says where.
    EXPECT_EQ(kept, 1u);
    EXPECT_THAT(h->tray->balloons().back().message,
                HasSubstr("It is kept in " + nalfor::platform::path_to_utf8(h->dir / "failed recordings")));
  } else {
    EXPECT_EQ(kept, 0u);
  }
  if (std::string(o.name) == "elevated_target") {
    EXPECT_EQ(h->tray->balloons().back().message,
              "Copied - press Ctrl+V. The window you are dictating into runs as administrator, so Nalfor can't "
              "paste into it.");
    EXPECT_EQ(h->clipboard.unicode_text(), u"for the admin");
  }
  if (o.toast == "Nalfor history not saved") {
    EXPECT_THAT(lines, ::testing::Contains(HasSubstr("Nalfor: could not save the transcription to the history: ")));
    EXPECT_THAT(lines, ::testing::Contains(HasSubstr("Nalfor transcription inserted (11 chars)")));
    EXPECT_THAT(lines, ::testing::Not(::testing::Contains(HasSubstr("Transcription error: "))));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Worker, OutcomeTest,
    ::testing::Values(
        Outcome{"typed", {{"insertion_mode", "keyboard"}}, "typed words", {}, "", "typed words", true},
        Outcome{"threads_text_number", {{"threads", " 2 "}}, "two threads", {}, "", "two threads", true},
        Outcome{"empty", {}, "", {}, "Nalfor heard silence", "", false},
        Outcome{"threads_word", {{"threads", "many"}}, "never", {}, "Nalfor transcription failed", "", false},
        Outcome{"threads_null", {{"threads", nullptr}}, "never", {}, "Nalfor transcription failed", "", false},
        Outcome{
            "unsupported_engine", {{"engine", "openai_api"}}, "never", {}, "Nalfor transcription failed", "", false},
        Outcome{"copy_only",
                {},
                "on the clipboard",
                [](AppHarness& a) { a.keyboard.accept_at_most(0); },
                "Nalfor copied text",
                "",
                true},
        Outcome{"blocked",
                {},
                "nowhere",
                [](AppHarness& a) { a.clipboard.hold_open(true); },
                "Nalfor output blocked",
                "",
                true},
        // A window that runs as administrator drops our keys: the text waits on the clipboard.
        Outcome{"elevated_target",
                {},
                "for the admin",
                [](AppHarness& a) {
                  a.keyboard.set_target({"Notepad", true});
                },
                "Nalfor copied text",
                "",
                true},
        // The history can't be written (a folder in its place): the text still goes in.
        Outcome{"history_unwritable",
                {},
                "kept anyway",
                [](AppHarness& a) { std::filesystem::create_directory(a.dir / "history.json"); },
                "Nalfor history not saved",
                "kept anyway",
                false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CycleTest, ARecordingThatReachesTheLimitStopsAndIsTranscribed) {
  AppHarness::Options options;
  options.recording_limit = std::chrono::seconds(1);
  make(std::move(options));
  feed(nalfor::testing::write_wav(h->dir / "long.wav", 3.0, true));
  h->start();
  ASSERT_TRUE(ready());
  ASSERT_TRUE(h->press());
  // No second press: the limit ends the recording.
  ASSERT_TRUE(h->pump_until([&] { return h->app->cycle().state() != DictationState::idle; }));
  ASSERT_TRUE(h->pump_until([&] { return h->app->cycle().state() == DictationState::idle; }));
  h->join_workers();
  h->pass(60ms);
  auto titles = h->balloon_titles();
  EXPECT_NE(std::find(titles.begin(), titles.end(), "Nalfor recording limit"), titles.end());
  EXPECT_EQ(h->field(), "hello from the test");
  std::lock_guard lock(SpeechScript::get().mutex);
  EXPECT_EQ(SpeechScript::get().last_samples, 16000u);
}

TEST_F(CycleTest, LeftoverRecordingsOfAnEarlierRunAreRemovedAtStart) {
  namespace fs = std::filesystem;
  AppHarness::Options options;
  options.before_start = [](const fs::path& dir) {
    const auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(25);
    for (const char* name : {"nalfor_stale001.wav", "nalfor_fresh001.wav", "notes.wav"}) {
      std::ofstream(dir / "tmp" / name) << "RIFF";
      if (std::string_view(name) != "nalfor_fresh001.wav") fs::last_write_time(dir / "tmp" / name, old_time);
    }
  };
  make(std::move(options));
  EXPECT_FALSE(fs::exists(h->dir / "tmp" / "nalfor_stale001.wav"));
  EXPECT_TRUE(fs::exists(h->dir / "tmp" / "nalfor_fresh001.wav"));  // perhaps another instance's, still in use
  EXPECT_TRUE(fs::exists(h->dir / "tmp" / "notes.wav"));
}

TEST_F(CycleTest, KeptWavStaysInTheTemporaryFolder) {
  make();
  feed(phrase_wav(h->dir));
  nalfor::platform::set_env("NALFOR_KEEP_WAV", "1");
  h->start();
  ASSERT_TRUE(ready());
  dictate(20);
  nalfor::platform::set_env("NALFOR_KEEP_WAV", std::nullopt);
  EXPECT_FALSE(temp_folder_empty());
}

TEST_F(CycleTest, HotkeyPressesAreDebouncedFromTheLastAcceptedOne) {
  make();
  std::vector<std::string> lines = nalfor::testing::logged_lines([&] {
    // 0.2 s apart after a pause: the first, third and fifth are accepted.
    for (int i = 0; i < 5; ++i) {
      h->app->cycle().on_hotkey(nalfor::hotkey::HotkeyEvent::press);
      h->loop->advance(200ms);
    }
    // A release in the toggle mode does nothing.
    h->app->cycle().on_hotkey(nalfor::hotkey::HotkeyEvent::release);
  });
  std::vector<std::string> debug;
  for (const auto& l : lines)
    if (l.rfind("Nalfor debug: hotkey", 0) == 0) debug.push_back(l.substr(14));
  EXPECT_THAT(debug, ElementsAre("hotkey accepted (toggle)", "hotkey ignored (debounce)", "hotkey accepted (toggle)",
                                 "hotkey ignored (debounce)", "hotkey accepted (toggle)"));
}

TEST_F(CycleTest, StopRightAfterStartIsIgnoredAndAToggleWhileTranscribingDoesNothing) {
  make();
  feed(phrase_wav(h->dir));
  h->start();
  ASSERT_TRUE(ready());
  h->app->cycle().toggle_recording();
  ASSERT_EQ(h->app->cycle().state(), DictationState::recording);
  h->loop->advance(100ms);
  std::vector<std::string> lines = nalfor::testing::logged_lines([&] { h->app->cycle().toggle_recording(); });
  EXPECT_EQ(h->app->cycle().state(), DictationState::recording);
  EXPECT_THAT(lines, ElementsAre("Nalfor debug: stop ignored (recording 0.100s)"));
  h->loop->advance(150ms);
  // The worker waits, so that its own lines can't land among the toggle's.
  h->hold_workers = true;
  h->app->cycle().toggle_recording();
  ASSERT_EQ(h->app->cycle().state(), DictationState::transcribing);
  lines = nalfor::testing::logged_lines([&] { h->app->cycle().toggle_recording(); });
  EXPECT_TRUE(lines.empty() || (lines.size() == 1 && lines[0].empty()));
  EXPECT_EQ(h->app->cycle().state(), DictationState::transcribing);
  h->release_workers();
  ASSERT_TRUE(h->pump_until([&] { return h->app->cycle().state() == DictationState::idle; }));
}

// "hotkey_mode" is read at each press: "hold" records while the shortcut is
// held; auto-repeat in between changes nothing, and the release stops.
TEST_F(CycleTest, HoldModeRecordsWhileTheShortcutIsHeld) {
  make();
  feed(phrase_wav(h->dir));
  h->start();
  ASSERT_TRUE(ready());
  h->app->config().set("hotkey_mode", "hold");
  std::vector<std::string> lines = nalfor::testing::logged_lines([&] {
    ASSERT_TRUE(h->hold());
    ASSERT_TRUE(h->pump_until([&] { return h->app->cycle().state() == DictationState::recording; }));
    ASSERT_TRUE(h->pump_until([&] { return h->fed_blocks.load() >= 40; }));
    h->pass(1000ms);
    // The desktop swallows the key's auto-repeat; one that gets through is ignored.
    EXPECT_FALSE(h->hold());
    h->app->cycle().on_hotkey(nalfor::hotkey::HotkeyEvent::press);
    h->pass(1000ms);
    h->app->cycle().on_hotkey(nalfor::hotkey::HotkeyEvent::press);
    h->pass(60ms);
    EXPECT_EQ(h->app->cycle().state(), DictationState::recording);
    ASSERT_TRUE(h->release());
    ASSERT_TRUE(h->pump_until([&] { return h->app->cycle().state() != DictationState::recording; }));
    ASSERT_TRUE(h->pump_until([&] { return h->app->cycle().state() == DictationState::idle; }));
    h->join_workers();
  });
  std::vector<std::string> debug;
  for (const auto& l : lines)
    if (l.rfind("Nalfor debug: ", 0) == 0) debug.push_back(l.substr(14));
  EXPECT_THAT(debug, ElementsAre("hotkey accepted (hold)", "recording start (hold)", "hotkey ignored (repeat)",
                                 "hotkey ignored (repeat)", "hotkey released", "recording stop"));
  EXPECT_EQ(h->field(), "hello from the test");
  EXPECT_TRUE(temp_folder_empty());
}

// A hold shorter than the 0.2 s minimum is a key brushed by mistake: the
// recording is dropped, nothing is transcribed, and the cycle is idle again.
TEST_F(CycleTest, HoldTooShortToHoldAWordIsDiscarded) {
  AppHarness::Options options;
  options.settings["hotkey_mode"] = "hold";
  make(std::move(options));
  feed(phrase_wav(h->dir));
  h->start();
  ASSERT_TRUE(ready());
  h->pass(60ms);
  std::vector<std::string> lines = nalfor::testing::logged_lines([&] {
    ASSERT_TRUE(h->hold());
    ASSERT_TRUE(h->pump_until([&] { return h->app->cycle().state() == DictationState::recording; }));
    ASSERT_TRUE(h->release());
    ASSERT_TRUE(h->pump_until([&] { return h->app->cycle().state() == DictationState::idle; }));
  });
  EXPECT_THAT(lines,
              ::testing::Contains(::testing::AllOf(::testing::StartsWith("Nalfor debug: hold too short (recording 0.0"),
                                                   ::testing::EndsWith("s) - discarded"))));
  EXPECT_THAT(lines, ::testing::Not(::testing::Contains("Nalfor debug: recording stop")));
  EXPECT_FALSE(h->app->recorder().is_recording());
  EXPECT_FALSE(h->overlay->visible);
  EXPECT_EQ(h->app->status_line().tray_status_label(), "Nalfor - Idle");
  EXPECT_TRUE(temp_folder_empty());
  h->join_workers();
  EXPECT_EQ(SpeechScript::get().calls, 0);

  // The next hold records as usual.
  h->pass(400ms);
  ASSERT_TRUE(h->hold());
  ASSERT_TRUE(h->pump_until([&] { return h->app->cycle().state() == DictationState::recording; }));
  const int before = h->fed_blocks.load();
  ASSERT_TRUE(h->pump_until([&] { return h->fed_blocks.load() - before >= 20; }));
  h->pass(300ms);
  ASSERT_TRUE(h->release());
  ASSERT_TRUE(h->pump_until([&] { return h->app->cycle().state() == DictationState::idle; }));
  h->join_workers();
  EXPECT_EQ(SpeechScript::get().calls, 1);
}

// "hybrid": a short tap toggles (the next press stops), a longer press records
// until its release.
TEST_F(CycleTest, HybridModeTapsToggleAndLongPressesHold) {
  AppHarness::Options options;
  options.settings["hotkey_mode"] = "hybrid";
  make(std::move(options));
  feed(phrase_wav(h->dir));
  h->start();
  ASSERT_TRUE(ready());
  h->pass(60ms);
  // Some audio in, in real time, while the loop's time stands still.
  auto hear_some = [&] {
    const int start = h->fed_blocks.load();
    for (int i = 0; i < 5000 && h->fed_blocks.load() < start + 20; ++i) std::this_thread::sleep_for(1ms);
  };
  std::vector<std::string> lines = nalfor::testing::logged_lines([&] {
    // A tap: the recording goes on after the release.
    ASSERT_TRUE(h->hold());
    ASSERT_TRUE(h->pump_until([&] { return h->app->cycle().state() == DictationState::recording; }));
    hear_some();
    h->pass(150ms);
    ASSERT_TRUE(h->release());
    h->pass(1000ms);
    EXPECT_EQ(h->app->cycle().state(), DictationState::recording);
    // The next press stops it; its release changes nothing more.
    ASSERT_TRUE(h->hold());
    ASSERT_TRUE(h->pump_until([&] { return h->app->cycle().state() != DictationState::recording; }));
    ASSERT_TRUE(h->release());
    ASSERT_TRUE(h->pump_until([&] { return h->app->cycle().state() == DictationState::idle; }));
    h->join_workers();
    h->pass(400ms);

    // A long press, with auto-repeat in between: recording until the release.
    ASSERT_TRUE(h->hold());
    ASSERT_TRUE(h->pump_until([&] { return h->app->cycle().state() == DictationState::recording; }));
    hear_some();
    h->pass(500ms);
    h->app->cycle().on_hotkey(nalfor::hotkey::HotkeyEvent::press);
    h->pass(60ms);
    EXPECT_EQ(h->app->cycle().state(), DictationState::recording);
    ASSERT_TRUE(h->release());
    ASSERT_TRUE(h->pump_until([&] { return h->app->cycle().state() != DictationState::recording; }));
    ASSERT_TRUE(h->pump_until([&] { return h->app->cycle().state() == DictationState::idle; }));
    h->join_workers();
  });
  std::vector<std::string> debug;
  for (const auto& l : lines)
    if (l.rfind("Nalfor debug: ", 0) == 0) debug.push_back(l.substr(14));
  EXPECT_THAT(debug, ElementsAre("hotkey accepted (hybrid)", "recording start (hybrid)", "hotkey released",
                                 "hotkey tap (recording goes on)", "hotkey accepted (hybrid)", "recording stop",
                                 "hotkey released",  //
                                 "hotkey accepted (hybrid)", "recording start (hybrid)", "hotkey ignored (repeat)",
                                 "hotkey released", "recording stop"));
  EXPECT_EQ(SpeechScript::get().calls, 2);
}

// A tap that comes within the debounce after the last accepted press is
// dropped, and so is its release: it neither stops nor latches anything.
TEST_F(CycleTest, HybridDebouncedPressAndItsReleaseAreDropped) {
  AppHarness::Options options;
  options.settings["hotkey_mode"] = "hybrid";
  make(std::move(options));
  feed(phrase_wav(h->dir));
  h->start();
  ASSERT_TRUE(ready());
  h->pass(60ms);
  ASSERT_TRUE(h->hold());
  ASSERT_TRUE(h->pump_until([&] { return h->app->cycle().state() == DictationState::recording; }));
  h->pass(60ms);
  ASSERT_TRUE(h->release());  // a tap
  h->pass(60ms);
  std::vector<std::string> lines = nalfor::testing::logged_lines([&] {
    ASSERT_TRUE(h->hold());  // 0.15 s after the tap's press
    h->pass(1000ms);
    ASSERT_TRUE(h->release());
    h->pass(60ms);
  });
  // The overlay may show its recording look meanwhile, once the first block is in.
  std::erase_if(lines, [](const std::string& l) { return l.rfind("Nalfor debug:", 0) != 0; });
  EXPECT_THAT(lines, ElementsAre("Nalfor debug: hotkey ignored (debounce)"));
  EXPECT_EQ(h->app->cycle().state(), DictationState::recording);
  ASSERT_TRUE(h->press());
  ASSERT_TRUE(h->pump_until([&] { return h->app->cycle().state() == DictationState::idle; }));
  h->join_workers();
}

// The last syllable is often still in the air at the second press: the user
// sees "transcribing" at once, while the microphone takes a tail of 300 ms
// that the model then hears.
TEST_F(CycleTest, TheRecordingRunsOnForTheStopTailAndTheModelHearsIt) {
  make();
  feed(phrase_wav(h->dir));
  h->start();
  ASSERT_TRUE(ready());
  h->app->cycle().toggle_recording();
  ASSERT_TRUE(h->pump_until([&] { return h->fed_blocks.load() >= 10; }));
  // Past the shortest recording a press may stop, however fast the feed ran.
  h->pass(250ms);
  h->app->cycle().toggle_recording();
  const int at_stop = h->fed_blocks.load();
  EXPECT_EQ(h->app->cycle().state(), DictationState::transcribing);
  h->loop->run_due();
  EXPECT_EQ(h->app->status_line().tray_status_label(), "Nalfor - Transcribing...");
  // The feed runs in real time; the tail's timer only in the loop's time.
  for (int i = 0; i < 5000 && h->fed_blocks.load() < at_stop + 5; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_GE(h->fed_blocks.load(), at_stop + 5);
  h->loop->advance(299ms);
  EXPECT_TRUE(h->app->recorder().is_recording());
  h->loop->advance(1ms);
  EXPECT_FALSE(h->app->recorder().is_recording());
  ASSERT_TRUE(h->pump_until([&] { return h->app->cycle().state() == DictationState::idle; }));
  h->join_workers();
  // Each block is 512 samples; a recording closed at the press would hold at
  // most one block more than at_stop.
  EXPECT_GE(SpeechScript::get().last_samples, static_cast<std::size_t>(at_stop + 4) * 512);
}

// A microphone that goes away during the tail still ends the recording, and
// "stop_tail_ms": 0 closes it at the press.
TEST_F(CycleTest, TheTailEndsEvenWhenTheDeviceFailsAndCanBeTurnedOff) {
  make();
  h->start();
  ASSERT_TRUE(ready());
  h->app->cycle().toggle_recording();
  ASSERT_EQ(h->app->cycle().state(), DictationState::recording);
  const std::vector<std::int16_t> block(512, 1000);
  for (int i = 0; i < 20; ++i) h->audio->deliver(block);
  h->loop->advance(500ms);
  h->app->cycle().toggle_recording();
  h->audio->vanish();
  h->loop->advance(300ms);
  EXPECT_FALSE(h->app->recorder().is_recording());
  ASSERT_TRUE(h->pump_until([&] { return h->app->cycle().state() == DictationState::idle; }));
  h->join_workers();

  h->app->config().set("stop_tail_ms", 0);
  h->app->cycle().toggle_recording();
  ASSERT_EQ(h->app->cycle().state(), DictationState::recording);
  for (int i = 0; i < 20; ++i) h->audio->deliver(block);
  h->loop->advance(500ms);
  h->app->cycle().toggle_recording();
  EXPECT_FALSE(h->app->recorder().is_recording());
  ASSERT_TRUE(h->pump_until([&] { return h->app->cycle().state() == DictationState::idle; }));
  h->join_workers();
}

TEST_F(CycleTest, TakenHotkeyFallsBackAndSaysSo) {
  make();
  h->hotkeys->take(AppHarness::ALT_SPACE);
  std::vector<std::string> lines = nalfor::testing::logged_lines([&] { h->start(); });
  EXPECT_THAT(lines, ::testing::Contains("Nalfor hotkey enabled (<ctrl>+<alt>+<space>) via win32"));
  EXPECT_THAT(lines, ::testing::Contains("Nalfor toast: Nalfor hotkey changed - Alt + Space is taken by another app. "
                                         "Nalfor is using Ctrl + Alt + Space instead."));
  ASSERT_TRUE(ready());
  h->pass(60ms);
  EXPECT_EQ(h->tray->balloons().back().message, "Press Ctrl + Alt + Space to dictate into any app.");
}

TEST_F(CycleTest, NoHotkeyAtAllLeavesTheTrayToRecord) {
  make();
  using nalfor::platform::Modifiers;
  h->hotkeys->take(AppHarness::ALT_SPACE);
  h->hotkeys->take({Modifiers::ctrl | Modifiers::alt, 0x20});
  h->hotkeys->take({Modifiers::ctrl | Modifiers::shift, 0x20});
  std::vector<std::string> lines = nalfor::testing::logged_lines([&] { h->start(); });
  EXPECT_FALSE(h->app->cycle().hotkey_enabled());
  EXPECT_THAT(lines, ::testing::Contains(HasSubstr("Global hotkey disabled (")));
  EXPECT_THAT(lines,
              ::testing::Contains(HasSubstr("Nalfor toast: Nalfor hotkey unavailable - Global shortcut failed (")));
  ASSERT_TRUE(ready());
  h->pass(60ms);
  auto rows = h->tray->menu();
  EXPECT_EQ(rows[3].text, "Hotkey unavailable - use this menu to record");
  // The model-ready toast still names the configured shortcut.
  EXPECT_EQ(h->tray->balloons().back().message, "Press Alt + Space to dictate into any app.");
  // The default item (a click on the icon) records.
  feed(phrase_wav(h->dir));
  ASSERT_TRUE(h->tray->click_icon());
  h->pass(60ms);
  EXPECT_EQ(h->app->cycle().state(), DictationState::recording);
}

TEST_F(CycleTest, QuitStopsTheComponentsAndEndsTheLoop) {
  make();
  feed(phrase_wav(h->dir));
  h->start();
  ASSERT_TRUE(ready());
  h->app->cycle().toggle_recording();
  ASSERT_TRUE(h->app->recorder().is_recording());
  ASSERT_TRUE(h->tray->click({"Quit"}));
  h->pass(60ms);
  EXPECT_TRUE(h->loop->destroyed());
  EXPECT_FALSE(h->app->recorder().is_recording());
  EXPECT_FALSE(h->overlay->visible);
  EXPECT_FALSE(h->tray->running());
  EXPECT_TRUE(h->hotkeys->registrations().empty());
  EXPECT_TRUE(temp_folder_empty());
}

// The recording look tells the user to speak: it waits for the first captured
// block, not merely for the device to open.
TEST_F(CycleTest, TheRecordingLookAppearsOnceCaptureIsLive) {
  using nalfor::shell::WaveformWindow;
  make();
  h->start();
  ASSERT_TRUE(ready());
  h->pass(60ms);
  const std::vector<std::int16_t> block(512, 1000);

  ASSERT_TRUE(h->press());
  ASSERT_TRUE(h->pump_until([&] { return h->app->cycle().state() == DictationState::recording; }));
  h->pass(300ms);
  ASSERT_TRUE(h->app->recorder().is_recording());
  EXPECT_EQ(h->tray->title(), "Nalfor - Recording...");
  EXPECT_FALSE(h->overlay->visible) << "shown before anything was captured";
  ASSERT_TRUE(h->audio->deliver(block));
  h->turn();
  EXPECT_TRUE(h->overlay->visible);
  EXPECT_EQ(h->app->waveform().mode(), nalfor::shell::WaveformWindow::Mode::Recording);
  for (int i = 0; i < 10; ++i) h->audio->deliver(block);
  h->pass(300ms);
  EXPECT_EQ(h->overlay->no_activate_shows, 1);
  ASSERT_TRUE(h->press());
  ASSERT_TRUE(h->pump_until([&] { return h->app->cycle().state() == DictationState::idle; }));
  h->join_workers();
  EXPECT_FALSE(h->overlay->visible);

  // Stopped before it captured anything: straight to the transcribing look,
  // and a block that comes during the stop tail doesn't bring the recording look back.
  h->pass(400ms);
  ASSERT_TRUE(h->press());
  ASSERT_TRUE(h->pump_until([&] { return h->app->cycle().state() == DictationState::recording; }));
  h->pass(400ms);
  EXPECT_FALSE(h->overlay->visible);
  ASSERT_TRUE(h->press());
  ASSERT_TRUE(h->pump_until([&] { return h->app->cycle().state() != DictationState::recording; }));
  EXPECT_TRUE(h->overlay->visible);
  EXPECT_EQ(h->app->waveform().mode(), nalfor::shell::WaveformWindow::Mode::Transcribing);
  if (h->audio->deliver(block)) {
    h->turn();
    EXPECT_EQ(h->app->waveform().mode(), nalfor::shell::WaveformWindow::Mode::Transcribing);
  }
  ASSERT_TRUE(h->pump_until([&] { return h->app->cycle().state() == DictationState::idle; }));
  h->join_workers();
}

TEST_F(CycleTest, LevelsReachTheOverlayWhileRecording) {
  make();
  feed(phrase_wav(h->dir));
  h->start();
  ASSERT_TRUE(ready());
  h->app->cycle().toggle_recording();
  ASSERT_TRUE(h->pump_until([&] {
    auto& levels = h->app->waveform().levels();
    return std::any_of(levels.begin(), levels.end(), [](double v) { return v > 0.05; });
  }));
  EXPECT_TRUE(h->overlay->visible);
}

#ifndef _WIN32
// The real engine on a generated random-weight model: whatever it makes of the
// spoken phrase goes the whole road, into the field and the history alike.
TEST_F(CycleTest, RealEngineOnAGeneratedModelFromTheLoopbackHub) {
  const std::string tool = std::string(NALFOR_SOURCE_DIR) + "/tools/make_whisper_model.py";
  if (!std::filesystem::exists(tool) || !std::filesystem::exists("/usr/bin/python3"))
    GTEST_SKIP() << "no model generator here";
  auto* server = nalfor::test_support::LoopbackHub::get();
  if (!server) GTEST_SKIP() << "no loopback model server here";
  const nalfor::test_support::ScratchDir generated("model");
  std::string command = "/usr/bin/python3 '" + tool + "' --out '" + generated.path().string() +
                        "' --dims test-tiny --seed 3 > /dev/null 2>&1";
  if (std::system(command.c_str()) != 0) GTEST_SKIP() << "the generator needs numpy";
  // The hub serves the generated files; the vocabulary also as the older text form.
  for (const char* file : {"config.json", "model.bin", "vocabulary.json"})
    std::filesystem::copy_file(generated / file, server->root() / file,
                               std::filesystem::copy_options::overwrite_existing);
  {
    std::ifstream in(generated / "vocabulary.json");
    auto tokens = nlohmann::json::parse(in);
    std::ofstream out(server->root() / "vocabulary.txt", std::ios::binary);
    for (const auto& token : tokens) out << token.get<std::string>() << "\n";
  }

  AppHarness::Options options;
  options.settings["model"] = "small";  // not loaded by the scripted tests of this process
  options.settings["threads"] = 2;
  options.model_present = false;
  options.base_url = server->base();
  options.real_engine = true;
  make(std::move(options));
  feed(phrase_wav(h->dir));
  std::vector<std::string> lines = nalfor::testing::logged_lines([&] {
    h->start();
    ASSERT_TRUE(ready());
    h->pass(60ms);
    dictate(90, std::chrono::seconds(600));
  });
  EXPECT_EQ(SpeechScript::get().calls, 0);
  EXPECT_THAT(lines, ::testing::Contains(HasSubstr("Nalfor transcribed ")));
  for (const auto& line : lines)
    if (line.find("transcri") != std::string::npos || line.find("model") != std::string::npos)
      std::cout << line << "\n";
  auto entries = nalfor::storage::load_history(h->dir / "history.json");
  if (entries.empty()) {
    EXPECT_EQ(h->balloon_titles().back(), "Nalfor heard silence");
  } else {
    EXPECT_EQ(h->field(), nalfor::storage::history_entry_text(entries.front()));
    EXPECT_THAT(lines, ::testing::Contains(HasSubstr("Nalfor transcription inserted (")));
  }
  EXPECT_EQ(h->app->cycle().state(), DictationState::idle);
  EXPECT_TRUE(temp_folder_empty());
}
#endif
