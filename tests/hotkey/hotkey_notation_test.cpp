/*
 * Checks the text side of hotkeys: parsing a text into a chord, writing a chord back as text,
 * showing it in readable form and reading the mode setting. Most tests run a table of cases
 * through one function and name the failing case with a trace. Parsing takes a keyboard layout,
 * which it needs to find the key for a single character, so the tests pass a fixed one and don't
 * depend on the machine. A text that can't be parsed throws HotkeyError, whose message is compared
 * word for word.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>

#include "hotkey/hotkey_manager.h"
#include "hotkey/hotkey_mode.h"
#include "platform/standin/keyboard_layout_standin.h"

namespace hotkey = nalfor::hotkey;

namespace {

// The mask adds up 1 for Alt, 2 for Ctrl, 4 for Shift and 8 for Win, so 3 means Ctrl and Alt.
hotkey::Chord chord(unsigned mask, unsigned key) { return hotkey::Chord{static_cast<hotkey::Modifiers>(mask), key}; }

const nalfor::platform::UsKeyboardLayoutStandin kUs;

struct Parsed {
  const char* text;
  unsigned mask;
  unsigned vk;
};

// Case, blanks around a part and extra angle brackets make no difference, and an empty part
// between two pluses is skipped. Modifiers are combined as bits, so a repeated one changes
// nothing: "<win>+<cmd>" is still 8.
TEST(ParseHotkey, GivesMaskAndKeyCode) {
  const Parsed cases[] = {
      {"<alt>+<space>", 1, 32},
      {"<ctrl>+<alt>+<space>", 3, 32},
      {"<ctrl>+<shift>+<space>", 6, 32},
      {"<ctrl>+<alt>+<f24>", 3, 135},
      {"<ALT>+<SPACE>", 1, 32},
      {"  <alt> + <space>  ", 1, 32},
      {"alt+space", 1, 32},
      {"<<alt>>+<<space>>", 1, 32},
      {"<win>+<cmd>+<space>", 8, 32},
      {"<alt>+<alt>+<space>", 1, 32},
      {"<alt>+d", 1, 68},
      {"<ctrl>+!", 2, 49},  // the "1" key; the shift state is dropped
      {"<ctrl>+D", 2, 68},
      {"<option>+<f1>", 1, 112},
      {"<meta>+<super>+<opt>+<control>+<shift>+<scrolllock>", 15, 145},
      {"<ctrl>++<alt>+<pagedown>", 3, 34},
      {"<shift>+<return>", 4, 13},
  };
  for (const Parsed& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(hotkey::parse_hotkey(c.text, kUs), chord(c.mask, c.vk));
  }
}

// A layout with a key of its own for "é" (as the French one has, on the "2" key).
class AccentLayout final : public nalfor::platform::KeyboardLayout {
 public:
  // Only the small letter has a key here; the capital goes to the US layout. The capital can
  // therefore give 0x32 only if the text is lower-cased before the lookup.
  short vk_key_scan(char16_t unit) const override { return unit == u'\u00e9' ? short{0x32} : kUs.vk_key_scan(unit); }
};

// The texts are UTF-8, so trimming and lower-casing must work on whole characters of several
// bytes, not on single bytes.
TEST(ParseHotkey, TrimsAndLowerCasesBeyondAscii) {
  const AccentLayout layout;
  const Parsed cases[] = {
      {"<ctrl>+\xC3\x89", 2, 0x32},  // "É" is the key of "é"
      {"<ctrl>+\xC3\xA9", 2, 0x32},
      {"<alt>+<space>\xC2\xA0", 1, 32},                  // a trailing no-break space
      {"\xE3\x80\x80<alt>+<space>\xE2\x80\xAF", 1, 32},  // ideographic and narrow no-break spaces
  };
  for (const Parsed& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(hotkey::parse_hotkey(c.text, layout), chord(c.mask, c.vk));
  }
}

struct Refused {
  std::optional<std::string> text;
  std::string message;
};

// Parts are read from left to right and the first bad one ends the parse: "<space>+<tab>+<bogus>"
// reports two keys, while "<Bogus>+<space>+<tab>" reports the unknown token. A missing key or
// modifier is noticed only after all parts are read. Messages about the whole hotkey quote the
// text unchanged, blanks included; those about one token quote it in lower case, with quotes,
// backslashes and tabs escaped.
TEST(ParseHotkey, ReportsTheFirstProblemInOrder) {
  const Refused cases[] = {
      {std::nullopt, "empty hotkey"},
      {"", "empty hotkey"},
      {"   ", "empty hotkey"},
      {"<alt>", "hotkey has no key: <alt>"},
      {" <Alt>++ ", "hotkey has no key:  <Alt>++ "},
      {"<alt>+", "hotkey has no key: <alt>+"},
      {"<space>", "hotkey needs a modifier: <space>"},
      {"<space>+<tab>", "two keys in hotkey: <space>+<tab>"},
      {"<alt>+a+B", "two keys in hotkey: <alt>+a+B"},
      {"<ctrl>+<f25>", "unknown hotkey token 'f25'"},
      {"<ctrl>+<f0>", "unknown hotkey token 'f0'"},
      {"<ctrl>+<F01>", "unknown hotkey token 'f01'"},
      {"<Bogus>+<space>+<tab>", "unknown hotkey token 'bogus'"},
      {"<space>+<tab>+<bogus>", "two keys in hotkey: <space>+<tab>+<bogus>"},
      {"<alt>+\xE2\x82\xAC", "unmappable key '\xE2\x82\xAC'"},  // the euro sign has no US key
      {"<alt>+\xF0\x9F\x98\x80", "unmappable key '\xF0\x9F\x98\x80'"},
      {"<alt>+it's", "unknown hotkey token 'it\\'s'"},
      {"<alt>+a\\b", "unknown hotkey token 'a\\\\b'"},
      {"<alt>+a\tb", "unknown hotkey token 'a\\tb'"},
      {"<alt>+<esc>x", "unknown hotkey token 'esc>x'"},
  };
  for (const Refused& c : cases) {
    SCOPED_TRACE(c.text.value_or("(absent)"));
    try {
      hotkey::parse_hotkey(c.text, kUs);
      // Records the failure without leaving the test, so the remaining cases still run.
      ADD_FAILURE() << "accepted";
    } catch (const hotkey::HotkeyError& e) {
      EXPECT_EQ(e.what(), c.message);
    }
  }
}

TEST(HotkeyTables, HoldTheNamesAndCodes) {
  EXPECT_EQ(hotkey::MODIFIER_BY_NAME.size(), 10u);
  EXPECT_EQ(hotkey::MODIFIER_BY_NAME.at("super"), hotkey::Modifiers::win);
  EXPECT_EQ(hotkey::MODIFIER_BY_NAME.at("opt"), hotkey::Modifiers::alt);
  ASSERT_EQ(hotkey::KEY_BY_NAME.size(), 40u);
  // The function keys have consecutive codes, from 112 for f1 to 135 for f24.
  for (unsigned n = 1; n <= 24; ++n) {
    char name[8];
    std::snprintf(name, sizeof name, "f%u", n);
    EXPECT_EQ(hotkey::KEY_BY_NAME.at(name), 111 + n) << name;
  }
  EXPECT_EQ(hotkey::KEY_BY_NAME.at("capslock"), 20u);
  EXPECT_EQ(hotkey::KEY_BY_NAME.at("escape"), 27u);
  EXPECT_EQ(hotkey::FALLBACK_HOTKEYS[0], "<ctrl>+<alt>+<space>");
  EXPECT_EQ(hotkey::FALLBACK_HOTKEYS[1], "<ctrl>+<shift>+<space>");
  EXPECT_EQ(hotkey::DEFAULT_HOTKEY, "<alt>+<space>");
}

// Describing never refuses a text: unknown names are shown with a capital, and an empty part stays
// visible, so "<alt>++" becomes "Alt +  + " although parsing would skip it. "control" and "option"
// are shown as Ctrl and Alt, but "cmd" and "opt" keep their own names.
TEST(DescribeHotkey, ShowsReadableNames) {
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {"<alt>+<space>", "Alt + Space"},
      {"<ctrl>+<shift>+<space>", "Ctrl + Shift + Space"},
      {"<ctrl>+<alt>+<space>", "Ctrl + Alt + Space"},
      {"<CONTROL>+<Option>+<f5>", "Ctrl + Alt + F5"},
      {"<cmd>+<pageup>", "Cmd + Pageup"},
      {"<opt>+x", "Opt + X"},
      {" ALT + SPACE ", "Alt + Space"},
      {std::nullopt, ""},
      {"", ""},
      {"<alt>++", "Alt +  + "},
      {"<bogus>+<<what>>", "Bogus + What"},
  };
  for (const auto& [text, shown] : cases) {
    SCOPED_TRACE(text.value_or("(absent)"));
    EXPECT_EQ(hotkey::describe_hotkey(text), shown);
  }
}

// Blanks and case are ignored; an absent, empty or unknown setting gives toggle instead of an
// error.
TEST(HotkeyMode, ReadsTheSettingAndFallsBackToToggle) {
  using hotkey::HotkeyMode;
  const std::pair<std::optional<std::string>, HotkeyMode> cases[] = {
      {std::nullopt, HotkeyMode::toggle}, {"toggle", HotkeyMode::toggle}, {"hold", HotkeyMode::hold},
      {" Hybrid ", HotkeyMode::hybrid},   {"", HotkeyMode::toggle},       {"push", HotkeyMode::toggle},
  };
  for (const auto& [text, mode] : cases) {
    SCOPED_TRACE(text.value_or("(absent)"));
    EXPECT_EQ(hotkey::hotkey_mode_from_setting(text), mode);
  }
  // The name written for each mode must read back as the same mode, or a saved setting would turn
  // into toggle.
  for (HotkeyMode mode : {HotkeyMode::toggle, HotkeyMode::hold, HotkeyMode::hybrid})
    EXPECT_EQ(hotkey::hotkey_mode_from_setting(hotkey::hotkey_mode_name(mode)), mode);
}

}  // namespace

// Modifiers are written in a fixed order with Ctrl before Alt, so mask 3 gives "<ctrl>+<alt>", and
// letters are written small: 'K' becomes "k".
TEST(HotkeyNotation, WritesWhatParsingReadsBack) {
  const struct {
    unsigned mask, key;
    const char* notation;
  } cases[] = {
      {1, 32, "<alt>+<space>"},
      {6, 'K', "<ctrl>+<shift>+k"},
      {3, '7', "<ctrl>+<alt>+7"},
      {9, 0x78, "<alt>+<win>+<f9>"},
  };
  for (const auto& c : cases) {
    const std::optional<std::string> written = hotkey::hotkey_notation(chord(c.mask, c.key));
    // Must stop the test on a mismatch, since the next check reads the value inside the optional.
    ASSERT_EQ(written, std::optional<std::string>(c.notation));
    EXPECT_EQ(hotkey::parse_hotkey(*written, kUs), chord(c.mask, c.key)) << c.notation;
  }
  EXPECT_EQ(hotkey::hotkey_notation(chord(1, 0xFF)), std::nullopt);  // a key without a name
}
