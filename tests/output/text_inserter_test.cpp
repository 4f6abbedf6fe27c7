#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "output/text_inserter.h"
#include "platform/standin/clipboard_standin.h"
#include "platform/standin/keyboard_output_standin.h"
#include "platform/standin/sleeper_standin.h"

namespace output = nalfor::output;
using nalfor::platform::ClipboardBytes;
using nalfor::platform::ClipboardStandin;
using nalfor::platform::Key;
using nalfor::platform::KeyboardOutputStandin;
using nalfor::platform::KeyStroke;
using nalfor::platform::SleeperStandin;

// Beside KeyStroke, so that GoogleTest finds it when it prints a failed comparison.
namespace nalfor::platform {
void PrintTo(const KeyStroke& k, std::ostream* os) {
  *os << "{key " << static_cast<int>(k.key) << ", unit " << static_cast<int>(k.unit) << (k.up ? ", up}" : "}");
}
}  // namespace nalfor::platform

namespace {

constexpr unsigned kText = ClipboardStandin::kUnicodeText;

// A focused text field, the clipboard it pastes from, and a clock that only counts.
class TextInserterTest : public ::testing::Test {
 protected:
  // Both hooks only record the order of events. A test that installs its own hook replaces the one
  // set here, so it has to write to the timeline itself if it wants to compare it.
  TextInserterTest() {
    keys.on_call([this](std::size_t n) { timeline.push_back("send " + std::to_string(n)); });
    sleeper.on_sleep([this](double s) { timeline.push_back("sleep " + std::to_string(s)); });
  }
  // Sizes count strokes, not characters: a typed character is two, one down and one up.
  std::vector<std::size_t> call_sizes() const {
    std::vector<std::size_t> sizes;
    for (const auto& call : keys.calls()) sizes.push_back(call.size());
    return sizes;
  }
  std::string logged(const std::function<void()>& work) {
    testing::internal::CaptureStderr();
    work();
    return testing::internal::GetCapturedStderr();
  }
  // The pauses, with each run of equal ones folded into "N x seconds".
  std::vector<std::string> pause_runs(const SleeperStandin& clock) const {
    // Pauses of 0.05, 0.02 and 0.02 become "1 x 0.050000" and "2 x 0.020000", because
    // std::to_string prints six decimals. Only neighbours are folded, so the order of the waits
    // stays visible.
    std::vector<std::string> runs;
    std::vector<double> p = clock.pauses();
    for (std::size_t i = 0; i < p.size();) {
      std::size_t j = i;
      while (j < p.size() && p[j] == p[i]) ++j;
      runs.push_back(std::to_string(j - i) + " x " + std::to_string(p[i]));
      i = j;
    }
    return runs;
  }

  ClipboardStandin clip;
  KeyboardOutputStandin keys{&clip};
  SleeperStandin sleeper;
  output::Desktop desk{clip, keys, sleeper};
  std::vector<std::string> timeline;
};

// The modifier goes down first and comes up last. A chord is four strokes, which the tests that
// limit the accepted strokes rely on.
const std::vector<KeyStroke> kCtrlV{
    {Key::control, 0, false}, {Key::v, 0, false}, {Key::v, 0, true}, {Key::control, 0, true}};
const std::vector<KeyStroke> kShiftInsert{
    {Key::shift, 0, false}, {Key::insert, 0, false}, {Key::insert, 0, true}, {Key::shift, 0, true}};

TEST_F(TextInserterTest, EmptyTextTouchesNothing) {
  for (const char* mode : {"clipboard", "keyboard"}) {
    // In the expected results the first flag says that the text was put on the clipboard, even if
    // it was restored later, and the second that the insertion went through. A third flag, left
    // out here, marks a window that runs as administrator.
    EXPECT_EQ(output::insert_text(desk, "", output::insertion_mode(mode)), (output::InsertionResult{false, false}));
  }
  EXPECT_FALSE(output::copy_to_clipboard(desk, ""));
  EXPECT_EQ(clip.open_attempts(), 0);
  EXPECT_TRUE(keys.calls().empty());
  EXPECT_TRUE(sleeper.pauses().empty());
}

TEST_F(TextInserterTest, TypesCharactersEnterAndSurrogatePairs) {
  // The carriage return is dropped and the line feed becomes the Enter key, so CR LF gives one
  // line break. Characters travel as a UTF-16 unit with Key::none.
  EXPECT_EQ(output::insert_text(desk, "a\r\nb", output::InsertionMode::type), (output::InsertionResult{false, true}));
  ASSERT_EQ(keys.calls().size(), 1u);
  EXPECT_EQ(keys.calls()[0], (std::vector<KeyStroke>{{Key::none, u'a', false},
                                                     {Key::none, u'a', true},
                                                     {Key::enter, 0, false},
                                                     {Key::enter, 0, true},
                                                     {Key::none, u'b', false},
                                                     {Key::none, u'b', true}}));
  EXPECT_EQ(keys.field(), u"a\nb");

  keys.clear_field();
  EXPECT_TRUE(output::type_text(desk, "\xF0\x9F\x98\x80"));  // U+1F600
  // Above U+FFFF a character takes two units: 0x1F600 less 0x10000 is 0xF600, whose upper ten bits
  // give 0xD83D and lower ten 0xDE00. Each unit gets its own down and up.
  EXPECT_EQ(keys.calls().back(), (std::vector<KeyStroke>{{Key::none, 0xD83D, false},
                                                         {Key::none, 0xD83D, true},
                                                         {Key::none, 0xDE00, false},
                                                         {Key::none, 0xDE00, true}}));
  EXPECT_EQ(keys.field(), u"\U0001F600");
  EXPECT_EQ(clip.open_attempts(), 0);  // typing never uses the clipboard
}

TEST_F(TextInserterTest, TypesInSlicesWithAPauseAfterEach) {
  std::string text;
  std::u16string expected;
  for (int i = 0; i < 100; ++i) {
    text += "\xD0\xB6";  // U+0436
    expected += u'\u0436';
  }
  EXPECT_TRUE(output::type_text(desk, text));
  // 100 characters make 200 strokes: three slices of 64 and a rest of 8. The last slice is
  // followed by a pause too, hence four pauses.
  EXPECT_EQ(call_sizes(), (std::vector<std::size_t>{64, 64, 64, 8}));
  EXPECT_EQ(sleeper.pauses(), (std::vector<double>{0.004, 0.004, 0.004, 0.004}));
  EXPECT_EQ(keys.field(), expected);

  // A surrogate pair may straddle two slices and still arrives whole.
  keys.clear_field();
  // With 4 strokes to a slice, 'a' and the first surrogate fill one slice and the second surrogate
  // goes alone into the next.
  EXPECT_TRUE(output::type_text(desk, "a\xF0\x9F\x98\x80", 4));
  EXPECT_EQ(keys.field(), u"a\U0001F600");
}

TEST_F(TextInserterTest, OnlyCarriageReturnsSendNothing) {
  // Nothing is left to type once the carriage returns are dropped, yet this counts as success, so
  // no fallback to the clipboard follows.
  EXPECT_EQ(output::insert_text(desk, "\r\r", output::InsertionMode::type), (output::InsertionResult{false, true}));
  EXPECT_TRUE(keys.calls().empty());
  EXPECT_TRUE(sleeper.pauses().empty());
}

TEST_F(TextInserterTest, EverySliceIsSentEvenAfterARefusal) {
  // The limit applies to each call. 40 characters make 80 strokes, sent as 64 and 16; the first
  // loses one stroke and makes the result false, but the second is still sent.
  keys.accept_at_most(63);
  EXPECT_FALSE(output::type_text(desk, std::string(40, 'x')));
  EXPECT_EQ(call_sizes(), (std::vector<std::size_t>{64, 16}));
}

TEST_F(TextInserterTest, RefusedTypingFallsBackToThePasteOfTheWholeText) {
  keys.accept_at_most(10);  // the first slice is cut short; the chord still fits
  clip.put_unicode_text(u"earlier");
  EXPECT_EQ(output::insert_text(desk, std::string(40, 'x'), output::InsertionMode::type),
            (output::InsertionResult{true, true}));
  // 5 characters got through in each of the two slices, then the whole text is pasted.
  EXPECT_EQ(keys.field(), std::u16string(10 + 40, u'x'));
  // The fallback goes through the same save and restore as an ordinary paste.
  EXPECT_EQ(clip.unicode_text(), u"earlier");
  EXPECT_FALSE(clip.is_open());
}

TEST_F(TextInserterTest, TypingErrorIsLoggedAndFallsBackToTheClipboard) {
  // Only the next call fails, so the paste chord that follows gets through. Comparing the whole
  // log also proves that the dictated words are not written to it.
  keys.fail_next("input desktop gone");
  output::InsertionResult result;
  const std::string log =
      logged([&] { result = output::insert_text(desk, "secret words", output::InsertionMode::type, false); });
  EXPECT_EQ(result, (output::InsertionResult{true, true}));
  EXPECT_EQ(log, "Nalfor: keyboard insertion failed: input desktop gone\r\n");
  EXPECT_EQ(keys.field(), u"secret words");
}

TEST_F(TextInserterTest, OnlyTheExactModeKeyboardTypes) {
  // The mode name is matched with its case, and an empty or unknown name means paste.
  for (const char* mode : {"clipboard", "Keyboard", "", "paste"}) {
    SCOPED_TRACE(mode);
    keys.clear_field();
    // The recorded calls pile up over the loop, so the test counts from here to see that each mode
    // sends exactly one chord.
    const auto before = keys.calls().size();
    EXPECT_EQ(output::insert_text(desk, "hi", output::insertion_mode(mode), false),
              (output::InsertionResult{true, true}));
    ASSERT_EQ(keys.calls().size(), before + 1);
    EXPECT_EQ(keys.calls().back(), kCtrlV);
    EXPECT_EQ(keys.field(), u"hi");
  }
}

// The whole earlier content comes back once the target has read the text.
TEST_F(TextInserterTest, RestoresEveryFormatAfterTheTargetRead) {
  const unsigned custom = clip.register_format("Nalfor test format");
  // The custom format has no bytes at all and must still come back as an empty entry. The order
  // matters as well, since format_list() is compared as a sequence.
  const std::vector<std::pair<unsigned, ClipboardBytes>> before{
      {kText, {'A', 0, 0, 0}}, {ClipboardStandin::kDib, {40, 0, 0, 0, 7, 7}}, {15, {20, 0, 1}}, {custom, {}}};
  clip.put_formats(before);
  EXPECT_EQ(output::insert_text(desk, "B"), (output::InsertionResult{true, true}));
  EXPECT_EQ(keys.field(), u"B");
  EXPECT_EQ(clip.format_list(), (std::vector<unsigned>{kText, ClipboardStandin::kDib, 15, custom}));
  for (const auto& [format, bytes] : before) EXPECT_EQ(clip.bytes(format), bytes) << format;
  // The read came with the chord: the restore follows it shortly, no long wait.
  EXPECT_EQ(sleeper.pauses(), (std::vector<double>{0.05, 0.2}));
  EXPECT_FALSE(clip.is_open());
}

TEST_F(TextInserterTest, ASlowTargetReadsTheTextNotTheOldContent) {
  clip.put_unicode_text(u"old");
  keys.defer_paste(true);
  // The target gets round to its read 1.5 s after the chord.
  double since_paste = 0;
  // Adds up the waiting after the paste pause. At 0.02 s a poll, the read arrives after about 75
  // polls, well before the wait would give up, and the restore must come only after it.
  sleeper.on_sleep([&](double s) {
    if (s == output::PASTE_PAUSE) return;
    since_paste += s;
    if (since_paste >= 1.5) keys.deliver_paste();
  });
  EXPECT_EQ(output::insert_text(desk, "new"), (output::InsertionResult{true, true}));
  EXPECT_EQ(keys.field(), u"new");
  EXPECT_EQ(clip.unicode_text(), u"old");
  EXPECT_EQ(sleeper.pauses().back(), output::RESTORE_AFTER_READ);
}

TEST_F(TextInserterTest, WithoutAReadTheRestoreComesAfterTheCap) {
  clip.put_unicode_text(u"old");
  keys.defer_paste(true);  // and never delivered
  EXPECT_EQ(output::insert_text(desk, "new"), (output::InsertionResult{true, true}));
  EXPECT_EQ(clip.unicode_text(), u"old");
  // 150 polls of 0.02 s make the 3 s cap. After it the old text returns although nobody read the
  // new one, and the extra 0.2 s pause after a read is left out.
  EXPECT_EQ(pause_runs(sleeper), (std::vector<std::string>{"1 x 0.050000", "150 x 0.020000"}));
}

TEST_F(TextInserterTest, WhatSomeoneCopiedMeanwhileStays) {
  const std::pair<const char*, bool> cases[] = {{"before the read", false}, {"after the read", true}};
  for (const auto& [name, after_read] : cases) {
    SCOPED_TRACE(name);
    SleeperStandin clock;
    output::Desktop d{clip, keys, clock};
    clip.put_unicode_text(u"old");
    // A deferred paste keeps the insertion polling for a read, which gives the first case its
    // moment. In the second the read happens with the chord, and the copy lands in the pause
    // before the restore.
    keys.defer_paste(!after_read);
    // A structured binding can't be captured by a lambda in C++17, so after_read is copied into a
    // capture of its own.
    clock.on_sleep([&, after_read = after_read](double s) {
      if (s == (after_read ? output::RESTORE_AFTER_READ : output::READ_POLL))
        clip.put_unicode_text(u"copied meanwhile");
    });
    EXPECT_EQ(output::insert_text(d, "new"), (output::InsertionResult{true, true}));
    EXPECT_EQ(clip.unicode_text(), u"copied meanwhile");
  }
}

TEST_F(TextInserterTest, TheTextWaitsOutsideClipboardHistory) {
  const unsigned exclude = clip.register_format(output::EXCLUDE_FROM_MONITORS_FORMAT);
  const unsigned history = clip.register_format(output::HISTORY_FORMAT);
  const unsigned cloud = clip.register_format(output::CLOUD_FORMAT);
  std::vector<std::set<unsigned>> seen;
  // The formats have to be noted while the chord is sent, because the marks are gone once the old
  // content is back.
  keys.on_call([&](std::size_t) { seen.push_back(clip.formats()); });

  clip.put_unicode_text(u"old");
  EXPECT_EQ(output::insert_text(desk, "new"), (output::InsertionResult{true, true}));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], (std::set<unsigned>{kText, exclude, history, cloud}));
  EXPECT_EQ(clip.bytes(history), std::nullopt);  // and gone with the restore
  EXPECT_EQ(clip.formats(), (std::set<unsigned>{kText}));

  // Restoring off: the text is the user's to keep, in the history too.
  seen.clear();
  EXPECT_EQ(output::insert_text(desk, "kept", output::InsertionMode::paste, false),
            (output::InsertionResult{true, true}));
  EXPECT_EQ(seen[0], (std::set<unsigned>{kText}));
  EXPECT_EQ(clip.unicode_text(), u"kept");
}

TEST_F(TextInserterTest, ValueOfTheExclusionMarks) {
  clip.put_unicode_text(u"old");
  std::optional<ClipboardBytes> history;
  // Looks during the chord, the only time the mark is there. If the format were missing, history
  // would be nullopt and the comparison below would fail as well.
  keys.on_call([&](std::size_t) { history = clip.bytes(clip.register_format(output::HISTORY_FORMAT)); });
  output::insert_text(desk, "new");
  EXPECT_EQ(history, (ClipboardBytes{0, 0, 0, 0}));
}

struct RestoreCase {
  const char* name;
  void (*before)(ClipboardStandin&);
  bool restore;
  std::optional<std::u16string> after;
  std::vector<double> pauses;
};

TEST_F(TextInserterTest, KeepsTheNewTextWhenThereIsNothingToRestore) {
  // An empty text counts as content and is restored, while a cleared clipboard has nothing to
  // bring back. When the old text equals the new one, the restore and its wait are skipped.
  const RestoreCase cases[] = {
      {"same text before", [](ClipboardStandin& c) { c.put_unicode_text(u"B"); }, true, u"B", {0.05}},
      {"nothing before", [](ClipboardStandin& c) { c.clear(); }, true, u"B", {0.05}},
      {"restore off", [](ClipboardStandin& c) { c.put_unicode_text(u"A"); }, false, u"B", {0.05}},
      {"empty text before", [](ClipboardStandin& c) { c.put_unicode_text(u""); }, true, u"", {0.05, 0.2}},
  };
  for (const RestoreCase& c : cases) {
    SCOPED_TRACE(c.name);
    SleeperStandin clock;
    // Shares the fixture's clipboard and keyboard but has its own clock, so the pauses of each
    // case start from an empty list.
    output::Desktop d{clip, keys, clock};
    c.before(clip);
    EXPECT_EQ(output::insert_text(d, "B", output::InsertionMode::paste, c.restore),
              (output::InsertionResult{true, true}));
    EXPECT_EQ(clip.unicode_text(), c.after);
    EXPECT_EQ(clip.formats(), (std::set<unsigned>{kText}));
    EXPECT_EQ(clock.pauses(), c.pauses);
    EXPECT_FALSE(clip.promised());
  }
}

TEST_F(TextInserterTest, UnsavableFormatsAreNamedAndTheRestComesBack) {
  clip.put_unicode_text(u"A");
  clip.add_unreadable(ClipboardStandin::kBitmap);
  clip.add_unreadable(clip.register_format("Odd Handle"));
  std::string log = logged([&] { EXPECT_EQ(output::insert_text(desk, "B"), (output::InsertionResult{true, true})); });
  // A format without a registered name is logged by its number, a registered one by name. Such
  // formats don't stop the restore of the readable text.
  EXPECT_EQ(log, "Nalfor: clipboard formats that can't be saved and won't come back: #2, Odd Handle\r\n");
  EXPECT_EQ(clip.format_list(), (std::vector<unsigned>{kText}));
  EXPECT_EQ(clip.unicode_text(), u"A");
}

TEST_F(TextInserterTest, PastTheCapTheTextStaysAndNothingIsRestored) {
  // The image alone is as large as the cap, so the four bytes of text before it push the total
  // over.
  clip.put_formats({{kText, {'A', 0, 0, 0}}, {ClipboardStandin::kDib, ClipboardBytes(output::SAVE_CAP_BYTES, 1)}});
  std::string log = logged([&] { EXPECT_EQ(output::insert_text(desk, "B"), (output::InsertionResult{true, true})); });
  EXPECT_EQ(log, "Nalfor: the clipboard holds more than 64 MiB; it will not be restored.\r\n");
  EXPECT_EQ(clip.unicode_text(), u"B");
  EXPECT_EQ(clip.formats(), (std::set<unsigned>{kText}));  // unmarked: the user's to keep
  EXPECT_EQ(sleeper.pauses(), (std::vector<double>{0.05}));
}

TEST_F(TextInserterTest, RefusedChordKeepsTheTextAsPlainClipboardText) {
  clip.put_unicode_text(u"A");
  // Three of the chord's four strokes get through, which counts as a refusal. The new text then
  // stays so that the user can paste it by hand, and the old one is given up.
  keys.accept_at_most(3);
  EXPECT_EQ(output::insert_text(desk, "B"), (output::InsertionResult{true, false}));
  EXPECT_EQ(clip.unicode_text(), u"B");
  EXPECT_EQ(clip.formats(), (std::set<unsigned>{kText}));
  EXPECT_FALSE(clip.promised());
  EXPECT_EQ(sleeper.pauses(), (std::vector<double>{0.05}));
}

TEST_F(TextInserterTest, AWindowRunningAsAdministratorGetsTheTextOnTheClipboardOnly) {
  // Keyboard mode must behave the same: it types nothing and leaves the text on the clipboard,
  // replacing the old content for good.
  for (const char* mode : {"clipboard", "keyboard"}) {
    SCOPED_TRACE(mode);
    clip.put_unicode_text(u"A");
    keys.set_target({"Notepad", true});
    output::InsertionResult result;
    std::string log =
        logged([&] { result = output::insert_text(desk, "for the admin", output::insertion_mode(mode)); });
    EXPECT_EQ(result, (output::InsertionResult{true, false, true}));
    EXPECT_EQ(log, "Nalfor: the focused window runs as administrator; the text was left on the clipboard.\r\n");
    EXPECT_EQ(clip.unicode_text(), u"for the admin");  // not restored
    EXPECT_EQ(clip.formats(), (std::set<unsigned>{kText}));
    EXPECT_TRUE(keys.calls().empty());  // nothing sent into the void
    EXPECT_FALSE(output::paste_clipboard(desk));
  }
}

TEST_F(TextInserterTest, ConsoleWindowsGetShiftInsert) {
  for (const char* window_class : {"ConsoleWindowClass", "CASCADIA_HOSTING_WINDOW_CLASS", "mintty", "PuTTY"}) {
    SCOPED_TRACE(window_class);
    keys.set_target({window_class, false});
    keys.clear_field();
    EXPECT_EQ(output::insert_text(desk, "ls -l", output::InsertionMode::paste, false),
              (output::InsertionResult{true, true}));
    EXPECT_EQ(keys.calls().back(), kShiftInsert);
    EXPECT_EQ(keys.field(), u"ls -l");
  }
  // The chord is chosen anew for each paste, so a console window before it has no lasting effect.
  keys.set_target({"Notepad", false});
  EXPECT_TRUE(output::paste_clipboard(desk));
  EXPECT_EQ(keys.calls().back(), kCtrlV);
}

TEST_F(TextInserterTest, TheChordWaitsForTheShortcutsKeysToComeUp) {
  keys.hold(Key::alt);  // still down from the shortcut; let go after 0.1 s
  int polls = 0;
  // Replaces the fixture's hook, so it records the pauses itself. Alt comes up during the tenth
  // pause, and the chord must follow at once, with no release stroke of ours before it.
  sleeper.on_sleep([&](double s) {
    timeline.push_back("sleep " + std::to_string(s));
    if (++polls == 10) keys.hold(Key::alt, false);
  });
  EXPECT_TRUE(output::paste_clipboard(desk));
  std::vector<std::string> expected(10, "sleep 0.010000");
  expected.push_back("send 4");
  EXPECT_EQ(timeline, expected);
  EXPECT_EQ(keys.calls(), (std::vector<std::vector<KeyStroke>>{kCtrlV}));
}

TEST_F(TextInserterTest, KeysHeldPastTheWaitAreReleasedBeforeTheStrokes) {
  keys.hold(Key::alt);
  EXPECT_TRUE(output::paste_clipboard(desk));
  // 100 polls of 0.01 s wait a full second. Then the held key is released in a call of its own,
  // and 0.03 s pass before the chord.
  EXPECT_EQ(pause_runs(sleeper), (std::vector<std::string>{"100 x 0.010000", "1 x 0.030000"}));
  EXPECT_EQ(keys.calls()[0], (std::vector<KeyStroke>{{Key::alt, 0, true}}));
  EXPECT_EQ(keys.calls()[1], kCtrlV);
  EXPECT_FALSE(keys.is_down(Key::alt));

  // The Windows key is waited for but never released by us: that would open the Start menu.
  keys.hold(Key::shift);
  keys.hold(Key::control);
  keys.hold(Key::alt);
  keys.hold(Key::win);
  EXPECT_TRUE(output::type_text(desk, "x"));
  // The two calls above came first, so this is the third. The releases have a fixed order, alt,
  // control, shift, whatever the order in which the keys went down.
  EXPECT_EQ(keys.calls()[2],
            (std::vector<KeyStroke>{{Key::alt, 0, true}, {Key::control, 0, true}, {Key::shift, 0, true}}));
  EXPECT_TRUE(keys.is_down(Key::win));
}

TEST_F(TextInserterTest, BusyClipboardMakesTheWriteGiveUp) {
  clip.hold_open(true);
  output::InsertionResult result;
  const std::string log =
      logged([&] { result = output::insert_text(desk, "private dictation", output::InsertionMode::paste, false); });
  EXPECT_EQ(result, (output::InsertionResult{false, false}));
  EXPECT_EQ(log, "Nalfor: could not write to the clipboard.\r\n");
  EXPECT_EQ(clip.open_attempts(), 15);
  // A pause follows each of the 15 attempts, the last one included, so a busy clipboard costs 0.3
  // s in all.
  EXPECT_EQ(sleeper.pauses(), std::vector<double>(15, 0.02));
  EXPECT_TRUE(keys.calls().empty());
  EXPECT_EQ(output::get_clipboard_text(desk), std::nullopt);
}

TEST_F(TextInserterTest, ClipboardBusyForAWhileIsWaitedFor) {
  // One refusal less than the limit: 14 attempts fail, each with a pause, and the fifteenth and
  // last succeeds.
  clip.busy_for(14);
  EXPECT_TRUE(output::set_clipboard_text(desk, "late"));
  EXPECT_EQ(sleeper.pauses().size(), 14u);
  EXPECT_EQ(output::get_clipboard_text(desk), "late");
  EXPECT_FALSE(clip.is_open());
}

TEST_F(TextInserterTest, FailedWriteLeavesTheClipboardEmpty) {
  clip.put_unicode_text(u"A");
  clip.fail_write(true);
  EXPECT_FALSE(output::set_clipboard_text(desk, "B"));
  // The clipboard is emptied before the write, so a write that fails loses the earlier text.
  EXPECT_TRUE(clip.formats().empty());
  const std::string log = logged([&] {
    EXPECT_EQ(output::insert_text(desk, "B"), (output::InsertionResult{false, false}));
  });
  EXPECT_EQ(log, "Nalfor: could not write to the clipboard.\r\n");
  EXPECT_FALSE(clip.is_open());
}

TEST_F(TextInserterTest, ReadsUnicodeTextOnly) {
  EXPECT_EQ(output::get_clipboard_text(desk), std::nullopt);
  clip.put_format(ClipboardStandin::kBitmap, {1, 2});
  EXPECT_EQ(output::get_clipboard_text(desk), std::nullopt);
  clip.put_unicode_text(u"");
  // Empty text is told apart from no text: the first reads as "", the second as nullopt.
  EXPECT_EQ(output::get_clipboard_text(desk), "");
  // Stops at the first NUL, and at the end of data that lacks one.
  clip.put_format(kText, {'h', 0, 'i', 0, 0, 0, 'x', 0});
  EXPECT_EQ(output::get_clipboard_text(desk), "hi");
  // Five bytes hold two whole units and half of a third; the odd byte is dropped.
  clip.put_format(kText, {'h', 0, 'i', 0, 'x'});
  EXPECT_EQ(output::get_clipboard_text(desk), "hi");
  EXPECT_FALSE(clip.is_open());
}

TEST_F(TextInserterTest, ClipboardRoundTripKeepsEveryCharacter) {
  // The literal is split before the 'e' because a hexadecimal escape takes every hex digit that
  // follows and would swallow it. The text mixes characters of one, two, three and four UTF-8
  // bytes.
  const std::string text =
      "Gr\xC3\xBC\xC3\x9F"
      "e \xD0\x9C\xD0\xB8\xD1\x80 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80";
  EXPECT_TRUE(output::copy_to_clipboard(desk, text));
  EXPECT_EQ(clip.unicode_text(), u"Gr\u00fc\u00dfe \u041c\u0438\u0440 \u65e5\u672c \U0001F600");
  EXPECT_EQ(output::get_clipboard_text(desk), text);
}

TEST_F(TextInserterTest, RestorePutsBackUnitsThatUtf8CannotCarry) {
  // A lone surrogate has no valid UTF-8 form, so it survives only if the restore puts back the
  // saved bytes and not text converted to UTF-8 and back.
  const std::u16string odd{u'a', static_cast<char16_t>(0xD800), u'b'};  // a lone surrogate
  clip.put_unicode_text(odd);
  EXPECT_EQ(output::insert_text(desk, "new"), (output::InsertionResult{true, true}));
  EXPECT_EQ(clip.unicode_text(), odd);
}

}  // namespace
