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
  void close_all() override;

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
  mutable std::mutex mutex_;
  std::optional<Open> open_;
  int requests_ = 0;
};

}  // namespace nalfor::platform
