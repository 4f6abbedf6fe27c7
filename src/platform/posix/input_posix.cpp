// Without a Windows desktop the program's keyboard, clipboard and shortcuts are
// the in-process stand-ins: one clipboard and one focused field per process.
#include "platform/clipboard.h"
#include "platform/hotkey_service.h"
#include "platform/keyboard_hook.h"
#include "platform/keyboard_layout.h"
#include "platform/keyboard_output.h"
#include "platform/standin/clipboard_standin.h"
#include "platform/standin/hotkey_service_standin.h"
#include "platform/standin/keyboard_hook_standin.h"
#include "platform/standin/keyboard_layout_standin.h"
#include "platform/standin/keyboard_output_standin.h"

namespace nalfor::platform {
namespace {

// The process's one clipboard, created on first use and kept until the program exits. The
// Clipboard objects and the keyboard output both use it, so pasted strokes can see what was
// copied.
ClipboardStandin& desktop_clipboard() {
  static ClipboardStandin clipboard;
  return clipboard;
}

// Holds no state and forwards each call to the shared clipboard. The factory's caller owns and may
// destroy this object, and the clipboard's contents outlive it.
class DesktopClipboard final : public Clipboard {
 public:
  std::unique_ptr<ClipboardSession> try_open() override { return c().try_open(); }
  std::uint32_t sequence_number() override { return c().sequence_number(); }
  std::optional<std::uint32_t> rendered_at() override { return c().rendered_at(); }
  unsigned unicode_text_format() override { return c().unicode_text_format(); }
  unsigned register_format(std::string_view name) override { return c().register_format(name); }
  std::string format_name(unsigned format) override { return c().format_name(format); }

 private:
  static ClipboardStandin& c() { return desktop_clipboard(); }
};

}  // namespace

std::unique_ptr<Clipboard> make_system_clipboard() { return std::make_unique<DesktopClipboard>(); }

// Each call builds a new output, but all of them get a pointer to the same clipboard, which stays
// valid because it is static.
std::unique_ptr<KeyboardOutput> make_system_keyboard_output() {
  return std::make_unique<KeyboardOutputStandin>(&desktop_clipboard());
}

std::unique_ptr<KeyboardLayout> make_system_keyboard_layout() { return std::make_unique<UsKeyboardLayoutStandin>(); }

// Every call returns the same service, so a hotkey registered through one pointer is known to the
// others. The static pointer keeps it alive when the callers have let go.
std::shared_ptr<HotkeyService> make_system_hotkey_service() {
  static const auto desktop = std::make_shared<HotkeyServiceStandin>();
  return desktop;
}

// Shared in the same way: all callers get one hook facility.
std::shared_ptr<KeyboardHookFacility> make_system_keyboard_hook() {
  static const auto desktop = std::make_shared<KeyboardHookStandin>();
  return desktop;
}

}  // namespace nalfor::platform
