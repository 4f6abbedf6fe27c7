#pragma once
// Dialogs that the test answers: it reads what is open and saves or cancels
// on its own thread, as the user would on the dialog's.
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/dialogs.h"

namespace nalfor::platform {

class DialogsStandin : public Dialogs {
 public:
  void edit_text(TextDialog dialog, std::function<void(std::string)> save) override;
  void capture_shortcut(ShortcutDialog dialog, std::function<std::optional<std::string>(Chord)> apply) override;
  void close_all() override;

  // The open shortcut dialog, if any, with the reason it shows (after a refusal).
  std::optional<ShortcutDialog> open_shortcut() const;
  std::optional<std::string> shortcut_reason() const;
  // Saves the open shortcut dialog with these keys: true when a dialog was
  // open; it stays open when the application refused them.
  bool save_shortcut(const Chord& chord);
  // How many saves of a shortcut the application has answered.
  int shortcut_answers() const;

  // The open text dialog, if any.
  std::optional<TextDialog> open_text() const;
  // How often a dialog was asked for (a second request for an open one counts).
  int requests() const;
  // Saves the open text dialog with this text; false when none is open.
  bool save_text(const std::string& text);
  // Closes it as Esc would; false when none is open.
  bool cancel();

 private:
  struct Open {
    TextDialog dialog;
    std::function<void(std::string)> save;
  };
  struct OpenShortcut {
    ShortcutDialog dialog;
    std::function<std::optional<std::string>(Chord)> apply;
    std::optional<std::string> reason;
  };
  mutable std::mutex mutex_;
  std::optional<Open> open_;
  std::optional<OpenShortcut> shortcut_;
  int requests_ = 0;
  int shortcut_answers_ = 0;
};

}  // namespace nalfor::platform
