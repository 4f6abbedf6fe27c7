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
  (void)hotkey_manager::describe_hotkey(text);
  const std::string normalised = settings::normalise_hotkey(text);
  for (std::string_view candidate : {text, std::string_view(normalised)}) {
    try {
      const hotkey_manager::Chord chord = hotkey_manager::parse_hotkey(candidate, layout);
      fuzz::require(chord.modifiers != hotkey_manager::Modifiers::none, "a parsed combination has a modifier");
      fuzz::require(chord.key > 0 && chord.key < 0xFF, "a parsed combination has a key code");
    } catch (const hotkey_manager::HotkeyError&) {
    }
  }
  return 0;
}
