/*
 * Builds the tray's main menu and its language, favorites, microphone and history submenus from
 * plain state and callbacks. The main menu stores the submenu callbacks without calling them, so
 * their rows are made separately. Stored settings arrive as JSON that may have the wrong shape,
 * and the helpers here reduce them to known language codes or a device match before rows are made.
 * Texts and marks are snapshots, so a change shows only after a rebuild.
 */
#include "shell/tray_menu.h"

#include <algorithm>

#include "shell/menu_rows.h"
#include "storage/languages.h"

namespace nalfor::shell {
namespace {

bool contains(const std::vector<std::string>& codes, const std::string& code) {
  return std::find(codes.begin(), codes.end(), code) != codes.end();
}

}  // namespace

// Converted once on first use and kept until exit, so spans over it and references to it stay
// valid.
const std::vector<LanguageOption>& catalogue() {
  static const std::vector<LanguageOption> options = language_options(storage::LANGUAGES);
  return options;
}

// Fills in the application's catalogue and defaults; the overload with three arguments does the
// work and can be called with other lists.
std::vector<std::string> effective_favorites(const nlohmann::ordered_json& stored) {
  return effective_favorites(stored, catalogue(), storage::DEFAULT_FAVORITES);
}

// Copies the callbacks into the rows, so the returned items don't depend on state or actions
// staying alive.
std::vector<MenuItem> main_menu_items(const MainMenuState& state, const MainMenuActions& actions) {
  std::vector<MenuItem> items;
  items.push_back(disabled_row(state.status_line));
  items.push_back(MenuItem::make_separator());
  MenuItem record = plain_row("Start / Stop Recording", actions.toggle_recording);
  record.is_default = true;
  items.push_back(std::move(record));
  // Without a hotkey the row points to the menu, where "Start / Stop Recording" still works.
  items.push_back(disabled_row(state.hotkey ? "Hotkey: " + *state.hotkey
                                            : std::string("Hotkey unavailable - use this menu to record")));
  items.push_back(MenuItem::make_separator());
  items.push_back(submenu_row("Language - " + state.language_name, actions.language_items));
  items.push_back(submenu_row("Microphone", actions.microphone_items));
  items.push_back(submenu_row("Recent transcriptions", actions.history_items));
  items.push_back(MenuItem::make_separator());
  items.push_back(submenu_row("Speech model", actions.model_items));
  items.push_back(submenu_row("Shortcut", actions.shortcut_items));
  items.push_back(submenu_row("Insert text by", actions.insertion_items));
  items.push_back(plain_row("Vocabulary...", actions.edit_vocabulary));
  items.push_back(plain_row("Edit replacements", actions.edit_replacements));
  items.push_back(MenuItem::make_separator());
  // The tick shows the state passed in, not a fresh look at the registry, so the menu has to be
  // rebuilt after a toggle.
  items.push_back(marked_row("Start Nalfor when I sign in", state.autostart_enabled, false, actions.toggle_autostart));
  items.push_back(plain_row("Nalfor " + state.version + " - open log folder", actions.open_log_folder));
  items.push_back(MenuItem::make_separator());
  items.push_back(plain_row("Quit", actions.quit));
  return items;
}

// Picks the stored codes or the defaults, then keeps those the catalogue knows, in their given
// order. With "en" in the catalogue and "xx" not, ["en", 5, "xx"] gives just "en". Duplicates are
// kept.
std::vector<std::string> effective_favorites(const nlohmann::ordered_json& stored,
                                             std::span<const LanguageOption> catalogue,
                                             std::span<const std::string_view> defaults) {
  std::vector<std::string> wanted;
  // Defaults replace a setting that is missing, not an array or empty. An array with entries but
  // no known code gives an empty list instead, without falling back.
  if (stored.is_array() && !stored.empty()) {
    for (const auto& element : stored) {
      if (element.is_string()) wanted.push_back(element.get<std::string>());
    }
  } else {
    wanted.assign(defaults.begin(), defaults.end());
  }
  std::vector<std::string> favorites;
  for (auto& code : wanted) {
    const bool known = std::any_of(catalogue.begin(), catalogue.end(),
                                   [&](const LanguageOption& option) { return option.code == code; });
    if (known) favorites.push_back(std::move(code));
  }
  return favorites;
}

// Takes the list by value and returns the changed copy, so the caller's list stays as it was until
// the result is stored. A newly added code goes last.
std::vector<std::string> toggled_favorites(std::vector<std::string> favorites, const std::string& code) {
  if (contains(favorites, code)) {
    // Removes every occurrence, so a code stored twice is gone after one toggle.
    std::erase(favorites, code);
  } else {
    favorites.push_back(code);
  }
  return favorites;
}

// Lists favorites first, then the other languages. With a catalogue of en, de, fr and fr as
// favorite, the rows are fr, a separator, en, de, a separator and "Manage favorites...".
std::vector<MenuItem> language_items(std::span<const LanguageOption> catalogue,
                                     const std::vector<std::string>& favorites, const std::string& selected,
                                     std::function<void(std::string)> select, MenuCallback manage_favorites) {
  // The action copies select and the code, because it runs long after the catalogue loop has
  // ended.
  auto row = [&](const LanguageOption& option) {
    return marked_row(option.name, option.code == selected, true, [select, code = option.code] { select(code); });
  };
  std::vector<MenuItem> items;
  // Favorites form the outer loop so that their own order decides, not the catalogue's; a code the
  // catalogue lacks gets no row.
  for (const auto& code : favorites) {
    for (const auto& option : catalogue) {
      if (option.code == code) {
        items.push_back(row(option));
        break;
      }
    }
  }
  // Without any favorite row the menu would otherwise begin with a separator.
  if (!items.empty()) items.push_back(MenuItem::make_separator());
  for (const auto& option : catalogue) {
    if (!contains(favorites, option.code)) items.push_back(row(option));
  }
  items.push_back(MenuItem::make_separator());
  items.push_back(submenu_row("Manage favorites...", std::move(manage_favorites)));
  return items;
}

std::vector<MenuItem> favorite_toggle_items(std::span<const LanguageOption> catalogue,
                                            const std::vector<std::string>& favorites,
                                            std::function<void(std::string)> toggle) {
  std::vector<MenuItem> items;
  for (const auto& option : catalogue) {
    // Ticks and not radio dots, since several languages can be favorites at once.
    items.push_back(marked_row(option.name, contains(favorites, option.code), false,
                               [toggle, code = option.code] { toggle(code); }));
  }
  return items;
}

// No device corresponds to a JSON null, the system default. Another type never matches a device:
// neither "2" nor 2.0 equals device 2.
bool device_setting_equals(const nlohmann::ordered_json& setting, std::optional<int> device) {
  if (!device) return setting.is_null();
  // Compared as long long, so that a stored number too large for int isn't cut down to a valid
  // index.
  return setting.is_number_integer() && setting.get<long long>() == *device;
}

// If the setting names a device that is not in the list, no row is marked, not even "System
// default".
std::vector<MenuItem> microphone_items(const nlohmann::ordered_json& setting, const std::vector<InputDevice>& devices,
                                       std::function<void(std::optional<int>)> select) {
  std::vector<MenuItem> items;
  items.push_back(marked_row("System default", setting.is_null(), true, [select] { select(std::nullopt); }));
  items.push_back(MenuItem::make_separator());
  if (devices.empty()) items.push_back(disabled_row("(no input devices found)"));
  // Each action gets its own copy of the index, as the loop variable is gone when the row is
  // chosen.
  for (const auto& [index, label] : devices) {
    items.push_back(
        marked_row(label, device_setting_equals(setting, index), true, [select, index = index] { select(index); }));
  }
  return items;
}

std::string microphone_notice(std::optional<int> device) {
  return device ? "Using device #" + std::to_string(*device) : std::string("Default input");
}

// Shortens a text to one menu row, counting code points and not bytes. With a PREVIEW_LENGTH of
// 10, a text of 12 code points becomes its first 7 plus "...", again 10 in all, while one of
// exactly 10 stays whole.
std::string history_preview(std::string_view text) {
  std::string preview(text);
  std::replace(preview.begin(), preview.end(), '\n', ' ');
  // Byte offsets where each code point starts (continuation bytes are 10xxxxxx).
  std::vector<std::size_t> starts;
  // In "né" the bytes at 0 and 1 start code points and byte 2 continues the second, so starts
  // holds 0 and 1.
  for (std::size_t i = 0; i < preview.size(); ++i) {
    if ((static_cast<unsigned char>(preview[i]) & 0xC0) != 0x80) starts.push_back(i);
  }
  if (starts.size() <= PREVIEW_LENGTH) return preview;
  // Cuts at the offset where the first dropped code point starts, so no UTF-8 sequence is split.
  // PREVIEW_LENGTH must be at least 3 for the index to hold.
  return preview.substr(0, starts[PREVIEW_LENGTH - 3]) + "...";
}

// The action carries the full text, so choosing a shortened row still replays everything, line
// breaks included.
MenuItem history_item(const std::string& preview, const std::string& text,
                      const std::function<void(std::string)>& replay) {
  return plain_row(preview, [replay, text] { replay(text); });
}

std::vector<MenuItem> history_items(const std::vector<std::string>& texts, std::function<void(std::string)> replay,
                                    std::function<void()> clear) {
  std::vector<MenuItem> items;
  // An empty history returns early, as there is nothing for "Clear history" to clear.
  if (texts.empty()) {
    items.push_back(disabled_row("(no recent transcriptions)"));
    return items;
  }
  for (const auto& text : texts) items.push_back(history_item(history_preview(text), text, replay));
  items.push_back(MenuItem::make_separator());
  items.push_back(plain_row("Clear history", std::move(clear)));
  return items;
}

}  // namespace nalfor::shell
