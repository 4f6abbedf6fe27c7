#pragma once
// The tray's menu descriptions, built from the state they show and the actions
// they run. The application gathers that state (under its locks) at each build
// and hands in actions that only queue work for the GUI thread.
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/tray_icon.h"

namespace nalfor::shell {

using platform::MenuCallback;
using platform::MenuItem;

inline constexpr std::size_t PREVIEW_LENGTH = 60;

// One language as the menus show it.
struct LanguageOption {
  std::string code;
  std::string name;  // the native name
};

// The catalogue's rows (anything with `code` and `native_name`) as options.
template <class Rows>
std::vector<LanguageOption> language_options(const Rows& rows) {
  std::vector<LanguageOption> options;
  for (const auto& row : rows) options.push_back({std::string(row.code), std::string(row.native_name)});
  return options;
}

// The program's language catalogue as options, in table order.
const std::vector<LanguageOption>& catalogue();

// ---- main menu

struct MainMenuState {
  std::string status_line;
  // The active shortcut as shown to people ("Alt + Space"); nothing while no
  // shortcut is registered.
  std::optional<std::string> hotkey;
  std::string language_name;
  bool autostart_enabled = false;
  std::string version;
};

struct MainMenuActions {
  std::function<void()> toggle_recording;
  std::function<void()> toggle_autostart;
  std::function<void()> open_log_folder;
  std::function<void()> quit;
  MenuCallback language_items;
  MenuCallback microphone_items;
  MenuCallback history_items;
  MenuCallback model_items;
  MenuCallback shortcut_items;
  MenuCallback insertion_items;
  std::function<void()> edit_vocabulary;
  std::function<void()> edit_replacements;
};

std::vector<MenuItem> main_menu_items(const MainMenuState& state, const MainMenuActions& actions);

// ---- language submenu

// The favourites that the menus use: the stored list (nlohmann value of
// "favorite_languages"; null when missing) when it is a non-empty array, else
// the defaults; only codes of the catalogue are kept, in stored order.
std::vector<std::string> effective_favorites(const nlohmann::ordered_json& stored,
                                             std::span<const LanguageOption> catalogue,
                                             std::span<const std::string_view> defaults);

// The same over the program's catalogue and its default favourites.
std::vector<std::string> effective_favorites(const nlohmann::ordered_json& stored);

// The favourites after choosing code in "Manage favorites...": every occurrence
// removed, or appended at the end.
std::vector<std::string> toggled_favorites(std::vector<std::string> favorites, const std::string& code);

// selected: the "language" setting ("en" when missing).
std::vector<MenuItem> language_items(std::span<const LanguageOption> catalogue,
                                     const std::vector<std::string>& favorites, const std::string& selected,
                                     std::function<void(std::string)> select, MenuCallback manage_favorites);

std::vector<MenuItem> favorite_toggle_items(std::span<const LanguageOption> catalogue,
                                            const std::vector<std::string>& favorites,
                                            std::function<void(std::string)> toggle);

// ---- microphone submenu

using InputDevice = std::pair<int, std::string>;  // device index, label

// setting: the "input_device" value (null when missing or the system default).
std::vector<MenuItem> microphone_items(const nlohmann::ordered_json& setting, const std::vector<InputDevice>& devices,
                                       std::function<void(std::optional<int>)> select);

// Whether the setting already names this choice (nothing = the system default).
bool device_setting_equals(const nlohmann::ordered_json& setting, std::optional<int> device);

// The notification text after choosing a microphone.
std::string microphone_notice(std::optional<int> device);

// ---- recent transcriptions

// One line of at most 60 characters (code points): line feeds as spaces, a
// longer text cut to 57 and "...".
std::string history_preview(std::string_view text);

MenuItem history_item(const std::string& preview, const std::string& text,
                      const std::function<void(std::string)>& replay);

// texts: the history's texts, newest first.
std::vector<MenuItem> history_items(const std::vector<std::string>& texts, std::function<void(std::string)> replay,
                                    std::function<void()> clear);

}  // namespace nalfor::shell
