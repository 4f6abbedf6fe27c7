// The tray's submenus for language (with favourites), microphone and recent
// transcriptions, and their actions.
#include <string>
#include <utility>

#include "audio/device_discovery.h"
#include "audio/recorder.h"
#include "base/utf8.h"
#include "core/tray_controller.h"
#include "shell/tray_menu.h"
#include "storage/history.h"
#include "storage/languages.h"

namespace nalfor::core {

std::vector<std::string> TrayController::get_favorites() const {
  return shell::effective_favorites(parts_.settings.get("favorite_languages"));
}

// Maps the setting to a code: no key gives "en"; a number, null, an empty string or "AUTO" gives
// "auto"; other text such as "de" is returned as stored, without a check against the known
// languages.
std::string TrayController::dictation_language() const {
  std::optional<nlohmann::ordered_json> value = parts_.settings.find("language");
  if (!value) return "en";
  if (!value->is_string()) return "auto";
  const std::string& code = value->get_ref<const std::string&>();
  if (code.empty() || base::ascii_lower(code) == "auto") return "auto";
  return code;
}

// The rows are built from the same favourites and language code that the actions change, so a
// refreshed menu shows the new state. The favourites submenu is passed as a function.
std::vector<platform::MenuItem> TrayController::language_items() {
  return shell::language_items(
      shell::catalogue(), get_favorites(), dictation_language(),
      [this](std::string code) {
        parts_.gui.ui_call([this](const std::string& c) { select_language(c); }, std::move(code));
      },
      [this] { return favorite_toggle_items(); });
}

std::vector<platform::MenuItem> TrayController::favorite_toggle_items() {
  return shell::favorite_toggle_items(shell::catalogue(), get_favorites(), [this](std::string code) {
    parts_.gui.ui_call([this](const std::string& c) { toggle_language_favorite(c); }, std::move(code));
  });
}

// The devices are asked for at each build, so the list follows what the audio backend reports at
// that time.
std::vector<platform::MenuItem> TrayController::microphone_items() {
  return shell::microphone_items(parts_.settings.get("input_device"), audio::list_input_devices(*parts_.audio_backend),
                                 [this](std::optional<int> device) {
                                   parts_.gui.ui_call([this](std::optional<int> d) { select_input_device(d); }, device);
                                 });
}

// Reads the history file at each build and keeps the order of its entries. A row shows a shortened
// preview but carries the full text, which is what replay_history receives.
std::vector<platform::MenuItem> TrayController::history_items() {
  std::vector<std::string> texts;
  for (const storage::HistoryEntry& entry : storage::load_history(parts_.history_file))
    texts.push_back(storage::history_entry_text(entry));
  // With no entries the shared builder is called with empty callbacks, and neither the separator
  // nor the "Clear history" row is added.
  if (texts.empty()) return shell::history_items(texts, {}, {});
  std::vector<platform::MenuItem> items;
  for (const std::string& text : texts) {
    items.push_back(shell::history_item(shell::history_preview(text), text, [this](std::string full) {
      parts_.gui.ui_call([this](const std::string& t) { replay_history(t); }, std::move(full));
    }));
  }
  items.push_back(platform::MenuItem::make_separator());
  platform::MenuItem clear;
  clear.text = "Clear history";
  clear.action = [this] { parts_.gui.ui_call([this] { clear_history(); }); };
  items.push_back(std::move(clear));
  return items;
}

void TrayController::select_language(const std::string& code) {
  if (parts_.settings.get("language") == nlohmann::ordered_json(code)) return;
  parts_.settings.set("language", code);
  parts_.settings.save();
  parts_.notifier.toast("Nalfor language", storage::language_display_name(code), platform::Urgency::normal,
                        "language-selected", 1.0);
  parts_.status.refresh_tray_menu();
}

void TrayController::toggle_language_favorite(const std::string& code) {
  // The toggle starts from the effective list that the menu shows, not from the raw setting, so
  // what the user saw is what gets changed and saved.
  parts_.settings.set("favorite_languages", shell::toggled_favorites(get_favorites(), code));
  parts_.settings.save();
  parts_.status.refresh_tray_menu();
}

// No device means automatic choice. Choosing device 3 saves 3 and gives the recorder 3; choosing
// automatic saves null, and if the pick is device 1 the recorder gets 1 while the setting stays
// null.
void TrayController::select_input_device(std::optional<int> device) {
  if (shell::device_setting_equals(parts_.settings.get("input_device"), device)) return;
  parts_.settings.set("input_device", device ? nlohmann::ordered_json(*device) : nlohmann::ordered_json(nullptr));
  parts_.settings.save();
  if (device) {
    parts_.recorder.device = audio::InputDevice(*device);
  } else {
    std::optional<int> picked =
        audio::auto_pick_input_device(*parts_.audio_backend, [this](const std::string& m) { parts_.debug(m); });
    if (picked) {
      parts_.recorder.device = audio::InputDevice(*picked);
    } else {
      // Without a pick the recorder's device is cleared, so that it does not keep the device
      // chosen before.
      parts_.recorder.device.reset();
    }
  }
  // The notice is made from the user's choice, not from the device that was picked automatically.
  parts_.notifier.toast("Nalfor microphone", shell::microphone_notice(device), platform::Urgency::normal,
                        "mic-selected", 1.0);
  parts_.status.refresh_tray_menu();
}

void TrayController::replay_history(const std::string& text) {
  output::Desktop& desktop = *parts_.desktop;
  // A failed copy ends here, because the paste below would insert whatever the clipboard held
  // before.
  if (!output::copy_to_clipboard(desktop, text)) {
    parts_.notifier.toast("Nalfor", "Clipboard unavailable.", platform::Urgency::normal, "history-replay-fail", 2.0);
    return;
  }
  desktop.sleeper.sleep(0.05);
  bool sent = output::paste_clipboard(desktop);
  // When the paste could not be sent, the text is still on the clipboard, so the user is told to
  // paste by hand.
  parts_.notifier.toast("Nalfor", sent ? "Pasted from history." : "Copied to clipboard - press Ctrl+V.",
                        platform::Urgency::normal, "history-replay", 1.5);
}

void TrayController::clear_history() {
  storage::clear_history(parts_.history_file);
  // The rebuilt menu loads the history file again and so drops the old rows.
  parts_.status.refresh_tray_menu();
}

}  // namespace nalfor::core
