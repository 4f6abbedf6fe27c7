// NalforApp's tray submenus (language with favourites, microphone, recent
// transcriptions) and their actions. The menu builders run on the tray's
// thread and only read; every action is queued for the GUI thread.
#include <string>
#include <utility>

#include "audio/device_discovery.h"
#include "audio/recorder.h"
#include "core/app.h"
#include "shell/tray_menu.h"
#include "storage/history.h"
#include "base/utf8.h"
#include "storage/languages.h"

namespace nalfor {

// The raw setting goes through effective_favorites here, so the language submenu and the favourite
// toggle start from the same list.
std::vector<std::string> NalforApp::_get_favorites() const {
  return tray_menu::effective_favorites(config_->get("favorite_languages"));
}

// A missing setting gives "en", while a value that is not a string, such as null, gives "auto". An
// empty string and "AUTO" also come back as "auto"; other codes are returned exactly as stored.
std::string NalforApp::_dictation_language() const {
  std::optional<nlohmann::ordered_json> value = config_->find("language");
  if (!value) return "en";
  if (!value->is_string()) return "auto";
  const std::string& code = value->get_ref<const std::string&>();
  if (code.empty() || base::ascii_lower(code) == "auto") return "auto";
  return code;
}

// The favourites submenu is passed as a callback, not as a finished list. A chosen code is moved
// into the queued call, so it outlives the menu that offered it.
std::vector<platform::MenuItem> NalforApp::_language_items() {
  return tray_menu::language_items(
      tray_menu::catalogue(), _get_favorites(), _dictation_language(),
      [this](std::string code) { _ui_call([this](const std::string& c) { _select_language(c); }, std::move(code)); },
      [this] { return _favorite_toggle_items(); });
}

std::vector<platform::MenuItem> NalforApp::_favorite_toggle_items() {
  return tray_menu::favorite_toggle_items(tray_menu::catalogue(), _get_favorites(), [this](std::string code) {
    _ui_call([this](const std::string& c) { _toggle_language_favorite(c); }, std::move(code));
  });
}

// The devices are listed anew on each call. An empty device in the callback means automatic
// choice, which _select_input_device stores as null.
std::vector<platform::MenuItem> NalforApp::_microphone_items() {
  return tray_menu::microphone_items(config_->get("input_device"),
                                     device_discovery::_list_input_devices(*audio_backend_),
                                     [this](std::optional<int> device) {
                                       _ui_call([this](std::optional<int> d) { _select_input_device(d); }, device);
                                     });
}

std::vector<platform::MenuItem> NalforApp::_history_items() {
  std::vector<std::string> texts;
  for (const history::Entry& entry : history::load(history_file_)) texts.push_back(history::entry_text(entry));
  // With no texts, tray_menu supplies the whole submenu, and the clear item below is not added.
  if (texts.empty()) return tray_menu::history_items(texts, {}, {});
  std::vector<platform::MenuItem> items;
  // The preview is only the label; the action carries the full text, so a replay is not shortened.
  for (const std::string& text : texts) items.push_back(_history_item(tray_menu::history_preview(text), text));
  items.push_back(platform::MenuItem::make_separator());
  platform::MenuItem clear;
  clear.text = "Clear history";
  clear.action = [this] { _ui_call([this] { _clear_history(); }); };
  items.push_back(std::move(clear));
  return items;
}

platform::MenuItem NalforApp::_history_item(const std::string& preview, const std::string& text) {
  return tray_menu::history_item(preview, text, [this](std::string full) {
    _ui_call([this](const std::string& t) { _replay_history(t); }, std::move(full));
  });
}

// Choosing the stored language again ends here, with no save and no toast. The toast key is the
// same for each language: a pick at 10.0 s and a different one at 10.4 s are both saved, but only
// the first is announced.
void NalforApp::_select_language(const std::string& code) {
  if (config_->get("language") == nlohmann::ordered_json(code)) return;
  config_->set("language", code);
  config_->save();
  _toast("Nalfor language", languages::display_name(code), "normal", "language-selected", 1.0);
  _refresh_tray_menu();
}

// The change is applied to the effective list, and that whole result is saved in place of the raw
// setting.
void NalforApp::_toggle_language_favorite(const std::string& code) {
  std::vector<std::string> favorites = tray_menu::toggled_favorites(_get_favorites(), code);
  config_->set("favorite_languages", favorites);
  config_->save();
  _refresh_tray_menu();
}

// The setting records the user's choice and the recorder gets the device that follows from it. For
// automatic choice the setting stays null, and the device picked now goes to the recorder alone.
void NalforApp::_select_input_device(std::optional<int> device) {
  if (tray_menu::device_setting_equals(config_->get("input_device"), device)) return;
  config_->set("input_device", device ? nlohmann::ordered_json(*device) : nlohmann::ordered_json(nullptr));
  config_->save();
  if (device) {
    recorder_->device = InputDevice(*device);
  } else {
    std::optional<int> picked =
        device_discovery::_auto_pick_input_device(*audio_backend_, [this](const std::string& m) { _debug(m); });
    if (picked) {
      recorder_->device = InputDevice(*picked);
    } else {
      // Without this, the recorder would keep the device chosen before the switch to automatic.
      recorder_->device.reset();
    }
  }
  _toast("Nalfor microphone", tray_menu::microphone_notice(device), "normal", "mic-selected", 1.0);
  _refresh_tray_menu();
}

// The paste takes its text from the clipboard, so a failed copy must return before it. If the
// paste itself fails, the text is still on the clipboard and the toast tells the user to press
// Ctrl+V.
void NalforApp::_replay_history(const std::string& text) {
  if (!text_inserter::copy_to_clipboard(*desktop_, text)) {
    _toast("Nalfor", "Clipboard unavailable.", "normal", "history-replay-fail", 2.0);
    return;
  }
  desktop_->sleeper.sleep(0.05);
  bool sent = text_inserter::paste_clipboard(*desktop_);
  _toast("Nalfor", sent ? "Pasted from history." : "Copied to clipboard - press Ctrl+V.", "normal", "history-replay",
         1.5);
}

// The refresh comes after the clearing, so that a rebuilt menu reads the emptied history.
void NalforApp::_clear_history() {
  history::clear(history_file_);
  _refresh_tray_menu();
}

}  // namespace nalfor
