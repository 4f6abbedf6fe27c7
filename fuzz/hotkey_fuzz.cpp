// The hotkey notation from settings.json: any text gives a combination with a
// modifier and a key, or a HotkeyError; describing it never fails.
#include "fuzz_support.h"
#include "hotkey/hotkey_manager.h"
#include "platform/standin/keyboard_layout_standin.h"
#include "storage/settings.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace nalfor;
  static const platform::UsKeyboardLayoutStandin layout;
  const std::string_view text = fuzz::as_text(data, size);
  (void)hotkey::describe_hotkey(text);
  const std::string normalised = storage::normalise_hotkey(text);
  for (std::string_view candidate : {text, std::string_view(normalised)}) {
    try {
      const hotkey::Chord chord = hotkey::parse_hotkey(candidate, layout);
      fuzz::require(chord.modifiers != hotkey::Modifiers::none, "a parsed combination has a modifier");
      fuzz::require(chord.key > 0 && chord.key < 0xFF, "a parsed combination has a key code");
    } catch (const hotkey::HotkeyError&) {
    }
  }
  return 0;
}
