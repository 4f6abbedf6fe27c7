// The tray's choices: the speech model, the shortcut and its mode, how text is
// inserted, the vocabulary dialog and the settings file for replacements.
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <utility>

#include "base/log.h"
#include "base/utf8.h"
#include "core/tray_controller.h"
#include "platform/environment.h"
#include "shell/choice_menus.h"
#include "speech/model_download.h"
#include "speech/model_sizes.h"
#include "storage/model_choice.h"
#include "storage/settings.h"

namespace nalfor::core {

// Describes the saved choice, which differs from SpeechModels::active_setting() while a newly
// chosen model is still being prepared. Runs on the tray's thread, so it only reads; a click is
// queued and reaches SpeechModels::choose on the GUI thread.
std::vector<platform::MenuItem> TrayController::model_items() {
  shell::ModelMenuState state;
  std::optional<nlohmann::ordered_json> setting = parts_.settings.find("model");
  state.setting = setting && setting->is_string() ? setting->get<std::string>() : std::string(storage::AUTO_MODEL);
  // Case and surrounding blanks are ignored for the automatic setting only, and the menu gets
  // exactly AUTO_MODEL; other names pass unchanged.
  if (base::ascii_lower(base::trim(state.setting)) == storage::AUTO_MODEL) state.setting = storage::AUTO_MODEL;
  state.automatic = storage::resolve_model(storage::AUTO_MODEL);
  const std::filesystem::path models_dir = parts_.models.models_dir();
  for (const std::string& name : shell::offered_models()) {
    state.options.push_back({name, speech::approx_size_mb(name), speech::is_present(name, models_dir)});
  }
  return shell::model_items(state, [this](std::string name) {
    parts_.gui.ui_call([this](const std::string& n) { parts_.models.choose(n); }, std::move(name));
  });
}

// A missing "restore_clipboard" counts as true here and in toggle_restore_clipboard; the two
// defaults must stay equal, or the first click would seem to do nothing.
std::vector<platform::MenuItem> TrayController::insertion_items() {
  std::optional<nlohmann::ordered_json> restore = parts_.settings.find("restore_clipboard");
  return shell::insertion_items(
      output::insertion_mode(parts_.settings.get_string("insertion_mode", "clipboard")),
      restore ? storage::truthy(*restore) : true,
      [this](output::InsertionMode mode) {
        parts_.gui.ui_call([this](output::InsertionMode m) { select_insertion_mode(m); }, mode);
      },
      [this] { parts_.gui.ui_call([this] { toggle_restore_clipboard(); }); });
}

void TrayController::select_insertion_mode(output::InsertionMode mode) {
  // The parsed modes are compared, not the stored text, so another spelling of the same mode is
  // not rewritten.
  if (output::insertion_mode(parts_.settings.get_string("insertion_mode", "clipboard")) == mode) return;
  parts_.settings.set("insertion_mode", std::string(output::setting_value(mode)));
  parts_.settings.save();
  parts_.status.refresh_tray_menu();
}

void TrayController::toggle_restore_clipboard() {
  std::optional<nlohmann::ordered_json> restore = parts_.settings.find("restore_clipboard");
  // The value is read again on the GUI thread instead of being taken from the menu, so two queued
  // clicks flip it twice. With no key stored, the first click writes false.
  parts_.settings.set("restore_clipboard", !(restore ? storage::truthy(*restore) : true));
  parts_.settings.save();
  parts_.status.refresh_tray_menu();
}

std::vector<platform::MenuItem> TrayController::shortcut_items() {
  using hotkey::HotkeyMode;
  std::optional<nlohmann::ordered_json> mode = parts_.settings.find("hotkey_mode");
  // A value that is not a string is passed on as nullopt, like a missing key. The view points into
  // mode, which lives until the call returns.
  return shell::shortcut_items(
      hotkey::hotkey_mode_from_setting(mode && mode->is_string()
                                           ? std::optional<std::string_view>(mode->get_ref<const std::string&>())
                                           : std::nullopt),
      [this](HotkeyMode m) { parts_.gui.ui_call([this](HotkeyMode chosen) { select_shortcut_mode(chosen); }, m); },
      [this] { parts_.gui.ui_call([this] { change_shortcut(); }); });
}

void TrayController::select_shortcut_mode(hotkey::HotkeyMode mode) {
  std::optional<nlohmann::ordered_json> stored = parts_.settings.find("hotkey_mode");
  const std::string value(hotkey::hotkey_mode_name(mode));
  // An absent key never equals the value, so that case falls through to the next check. Picking
  // toggle with no key writes nothing, but picking it over another stored mode does write it.
  if (stored == nlohmann::ordered_json(value)) return;
  // The default stays out of files that never had the key.
  if (!stored && mode == hotkey::HotkeyMode::toggle) return;
  parts_.settings.set("hotkey_mode", value);
  parts_.settings.save();
  parts_.status.refresh_tray_menu();
}

// Opens the dialog with the live shortcut, or the saved one when none is live. Its callback turns
// the pressed chord into a notation and has apply_shortcut run on the GUI thread; the callback
// returns a text for a refusal and nullopt for success.
void TrayController::change_shortcut() {
  platform::ShortcutDialog dialog;
  dialog.title = "Nalfor shortcut";
  dialog.prompt = "Press the keys of the new shortcut, then Save.";
  try {
    std::optional<std::string> active = parts_.hotkey.active_hotkey();
    dialog.chord =
        hotkey::parse_hotkey(active ? *active : parts_.settings.get_string("hotkey", hotkey::DEFAULT_HOTKEY));
  } catch (const std::exception&) {
    // The control starts empty.
  }
  parts_.dialogs->capture_shortcut(std::move(dialog), [this](platform::Chord chord) -> std::optional<std::string> {
    std::optional<std::string> notation = hotkey::hotkey_notation(chord);
    if (!notation) return std::string("That key can't be part of a shortcut. Choose another.");
    // The dialog's thread waits for the GUI thread's answer, but never past quit.
    auto answer = std::make_shared<std::promise<std::optional<std::string>>>();
    // The promise is shared with the queued call, which may run after this callback has given up
    // waiting; set_value must still find it alive then.
    std::future<std::optional<std::string>> answered = answer->get_future();
    parts_.gui.ui_call([this, answer, n = *notation] { answer->set_value(apply_shortcut(n)); });
    // Waits in steps of 50 ms so that dialogs_closing_, set by stop, is noticed even if the GUI
    // thread never gets to the queued call.
    while (answered.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
      if (dialogs_closing_) return std::string("Nalfor is quitting.");
    }
    try {
      return answered.get();
    } catch (const std::exception& error) {
      return std::string(error.what());
    }
  });
}

// Registration comes first: a refused shortcut returns here with the settings untouched, so the
// saved shortcut is replaced only by one that was accepted.
std::optional<std::string> TrayController::apply_shortcut(const std::string& notation) {
  if (std::optional<std::string> refused = parts_.hotkey.change_hotkey(notation)) return refused;
  const bool was_enabled = parts_.cycle.hotkey_now_enabled();
  parts_.settings.set("hotkey", notation);
  // A failed save is only logged, because the new shortcut already works; it stays live for this
  // run and the user still gets the notice.
  try {
    parts_.settings.save();
  } catch (const std::exception& error) {
    base::log_line(std::string("Nalfor: could not save settings: ") + error.what());
  }
  base::log_line("Nalfor hotkey enabled (" + notation + ") via " + parts_.hotkey.backend().value_or(""));
  // The status line is reset only when the shortcut was not enabled before and no dictation is
  // under way; otherwise it would overwrite what the cycle reports.
  if (!was_enabled && parts_.cycle.state() == DictationState::idle) parts_.status.update_tray_status("Nalfor - Idle");
  parts_.notifier.toast("Nalfor shortcut", "Press " + hotkey::describe_hotkey(notation) + " to dictate.",
                        platform::Urgency::normal, "hotkey-changed", 2.0);
  parts_.status.refresh_tray_menu();
  return std::nullopt;
}

void TrayController::edit_vocabulary() {
  platform::TextDialog dialog;
  dialog.title = "Nalfor vocabulary";
  dialog.prompt = "Names, jargon and spellings Nalfor should expect, as you would write them:";
  dialog.text = parts_.settings.get_string("vocabulary");
  // The dialog hands over the text off the GUI thread, so the comparison and the save are queued.
  // They look at the setting as it is at that moment, not as it was when the dialog opened.
  parts_.dialogs->edit_text(std::move(dialog), [this](std::string text) {
    parts_.gui.ui_call(
        [this](const std::string& t) {
          std::optional<nlohmann::ordered_json> stored = parts_.settings.find("vocabulary");
          if (!stored && t.empty()) return;  // nothing written for nothing said
          // Clearing an existing vocabulary is a change like any other: with "abc" stored, an
          // empty text passes both checks, is saved, and the notice says "No vocabulary."
          if (stored == nlohmann::ordered_json(t)) return;
          parts_.settings.set("vocabulary", t);
          parts_.settings.save();
          parts_.notifier.toast("Nalfor vocabulary", t.empty() ? "No vocabulary." : "Used from the next dictation.",
                                platform::Urgency::normal, "vocabulary-saved", 2.0);
        },
        std::move(text));
  });
}

void TrayController::edit_replacements() {
  // The file shows the key to fill in, even before the first replacement.
  if (!parts_.settings.find("replacements")) {
    parts_.settings.set("replacements", nlohmann::ordered_json::array());
    parts_.settings.save();
  }
  // The save above has to come before this, since the editor shows the file on disk and not the
  // settings in memory.
  if (!parts_.shell->edit_file(parts_.settings.file()))
    parts_.notifier.toast("Nalfor", "Could not open " + platform::path_to_utf8(parts_.settings.file()) + ".",
                          platform::Urgency::normal, "replacements-open-failed", 2.0);
}

}  // namespace nalfor::core
