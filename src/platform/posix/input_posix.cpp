// Without a Windows desktop the program's keyboard, clipboard and shortcuts are
// the in-process stand-ins: one clipboard and one focused field per process.
#include "platform/clipboard.h"
#include "platform/hotkey_registrar.h"
#include "platform/keyboard_hook.h"
#include "platform/keyboard_input.h"
#include "platform/keyboard_layout.h"
#include "platform/standin/clipboard_standin.h"
#include "platform/standin/hotkey_registrar_standin.h"
#include "platform/standin/keyboard_hook_standin.h"
#include "platform/standin/keyboard_input_standin.h"
#include "platform/standin/keyboard_layout_standin.h"

namespace nalfor::platform {
namespace {

ClipboardStandin& desktop_clipboard() {
  static ClipboardStandin clipboard;
  return clipboard;
}

class DesktopClipboard final : public Clipboard {
 public:
  bool open() override { return c().open(); }
  bool close() override { return c().close(); }
  bool empty() override { return c().empty(); }
  bool is_format_available(unsigned format) override { return c().is_format_available(format); }
  Handle get_data(unsigned format) override { return c().get_data(format); }
  Handle set_data(unsigned format, Handle block) override { return c().set_data(format, block); }
  Handle global_alloc(unsigned flags, std::size_t bytes) override { return c().global_alloc(flags, bytes); }
  void* global_lock(Handle block) override { return c().global_lock(block); }
  bool global_unlock(Handle block) override { return c().global_unlock(block); }
  std::size_t global_size(Handle block) override { return c().global_size(block); }
  Handle global_free(Handle block) override { return c().global_free(block); }

 private:
  static ClipboardStandin& c() { return desktop_clipboard(); }
};

}  // namespace

std::unique_ptr<Clipboard> make_system_clipboard() { return std::make_unique<DesktopClipboard>(); }

std::unique_ptr<KeyboardInput> make_system_keyboard_input() {
  return std::make_unique<KeyboardInputStandin>(&desktop_clipboard());
}

std::unique_ptr<KeyboardLayout> make_system_keyboard_layout() {
  return std::make_unique<UsKeyboardLayoutStandin>();
}

std::shared_ptr<HotkeyRegistrar> make_system_hotkey_registrar() {
  static const auto desktop = std::make_shared<HotkeyRegistrarStandin>();
  return desktop;
}

std::shared_ptr<KeyboardHookFacility> make_system_keyboard_hook() {
  static const auto desktop = std::make_shared<KeyboardHookStandin>();
  return desktop;
}

}  // namespace nalfor::platform
