#pragma once
// The tray's choice submenus: the speech model, how text is inserted, and the
// shortcut's mode. Like the other menus they are built from the state they
// show and actions that only queue work for the GUI thread.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "hotkey/hotkey_mode.h"
#include "output/text_inserter.h"
#include "platform/tray_icon.h"

namespace nalfor::shell {

using platform::MenuItem;

// ---- speech model

struct ModelOption {
  std::string name;  // canonical, as the "model" setting names it
  int size_mb = 0;   // 0: unknown
  bool downloaded = false;
};

struct ModelMenuState {
  std::string setting;    // the "model" setting: "auto" or a name
  std::string automatic;  // what "auto" picks on this machine
  std::vector<ModelOption> options;
};

// The sizes offered, smallest first.
const std::vector<std::string>& offered_models();

// "small - 485 MB, downloaded" / "small - 485 MB to download".
std::string model_row_text(const ModelOption& option);

// "Automatic (<name>)", a separator, then one radio row per option; a setting
// that names a model not offered gets a row of its own so that it stays ticked.
std::vector<MenuItem> model_items(const ModelMenuState& state, std::function<void(std::string)> select);

// ---- insert text by

// "Pasting" / "Typing", a separator, "Put back my clipboard".
std::vector<MenuItem> insertion_items(output::InsertionMode mode, bool restore_clipboard,
                                      std::function<void(output::InsertionMode)> select,
                                      std::function<void()> toggle_restore);

// ---- shortcut

// The three modes as radio rows, a separator, "Change shortcut...".
std::vector<MenuItem> shortcut_items(hotkey::HotkeyMode mode, std::function<void(hotkey::HotkeyMode)> select,
                                     std::function<void()> change_shortcut);

}  // namespace nalfor::shell
