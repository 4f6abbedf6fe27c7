/*
 * Turns a snapshot of settings into rows for three submenus. Each builder compares the current
 * setting with the choice a row stands for to place the mark, and binds that choice into the row's
 * action. Nothing here changes a setting: the callbacks passed in do that, and the marks stay as
 * built until the menu is built again.
 */
#include "shell/choice_menus.h"

#include <algorithm>
#include <utility>

#include "shell/menu_rows.h"

namespace nalfor::shell {

// Built on the first call and kept until exit, so the returned reference stays valid.
const std::vector<std::string>& offered_models() {
  static const std::vector<std::string> names{"tiny", "base", "small", "medium", "large-v3-turbo", "large-v3"};
  return names;
}

std::string model_row_text(const ModelOption& option) {
  std::string text = option.name;
  if (option.size_mb > 0) text += " - " + std::to_string(option.size_mb) + " MB";
  if (option.downloaded) return text + ", downloaded";
  // Without a size the row can't read "- 485 MB to download", so "small" becomes "small (to
  // download)".
  return text + (option.size_mb > 0 ? " to download" : " (to download)");
}

std::vector<MenuItem> model_items(const ModelMenuState& state, std::function<void(std::string)> select) {
  std::vector<MenuItem> items;
  const bool automatic = state.setting == "auto";
  items.push_back(marked_row("Automatic (" + state.automatic + ")", automatic, true, [select] { select("auto"); }));
  items.push_back(MenuItem::make_separator());
  // A copy, because the setting's own row may be added to it.
  std::vector<ModelOption> options = state.options;
  const bool offered = std::any_of(options.begin(), options.end(),
                                   [&](const ModelOption& option) { return option.name == state.setting; });
  // Size 0 and not downloaded stand for "nothing known": a setting of "custom" that is not among
  // the options shows as "custom (to download)".
  if (!automatic && !offered) options.push_back({state.setting, 0, false});
  for (const ModelOption& option : options) {
    // With "auto" set, only the first row is marked, even though state.automatic may name one of
    // these models.
    items.push_back(marked_row(model_row_text(option), !automatic && option.name == state.setting, true,
                               [select, name = option.name] { select(name); }));
  }
  return items;
}

std::vector<MenuItem> insertion_items(output::InsertionMode mode, bool restore_clipboard,
                                      std::function<void(output::InsertionMode)> select,
                                      std::function<void()> toggle_restore) {
  using output::InsertionMode;
  std::vector<MenuItem> items;
  items.push_back(
      marked_row("Pasting", mode == InsertionMode::paste, true, [select] { select(InsertionMode::paste); }));
  items.push_back(marked_row("Typing", mode == InsertionMode::type, true, [select] { select(InsertionMode::type); }));
  items.push_back(MenuItem::make_separator());
  // The only row here that is a tick and not a radio choice, since it switches independently of
  // the mode.
  items.push_back(marked_row("Put back my clipboard", restore_clipboard, false, std::move(toggle_restore)));
  return items;
}

std::vector<MenuItem> shortcut_items(hotkey::HotkeyMode mode, std::function<void(hotkey::HotkeyMode)> select,
                                     std::function<void()> change_shortcut) {
  using hotkey::HotkeyMode;
  std::vector<MenuItem> items;
  // The helper refers to items and mode only while this function runs; the action it stores has
  // its own copies of select and row_mode, as it is called after the return.
  auto row = [&](std::string text, HotkeyMode row_mode) {
    items.push_back(marked_row(std::move(text), mode == row_mode, true, [select, row_mode] { select(row_mode); }));
  };
  row("Press to start, press again to stop", HotkeyMode::toggle);
  row("Hold to talk", HotkeyMode::hold);
  row("Tap to start and stop, or hold to talk", HotkeyMode::hybrid);
  items.push_back(MenuItem::make_separator());
  items.push_back(plain_row("Change shortcut...", std::move(change_shortcut)));
  return items;
}

}  // namespace nalfor::shell
