#pragma once
// The program's few small dialogs. Each runs on a thread of its own, so the
// event loop, the shortcut and the overlay carry on while one is open; each
// closes with Esc, and a second request for an open dialog brings it forward.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/hotkey_chord.h"

namespace nalfor::platform {

struct TextDialog {
  std::string title;   // the caption, which also tells the dialogs apart
  std::string prompt;  // a line above the box
  std::string text;    // what the box holds at first (UTF-8, lines end in "\n")
};

struct ShortcutDialog {
  std::string title;
  std::string prompt;
  Chord chord;  // shown at first; the control offers no Win key
};

class Dialogs {
 public:
  // Closes what is open, as Cancel would, and waits for it.
  virtual ~Dialogs() = default;
  // A multi-line text box with Save and Cancel. Save runs `save` on the
  // dialog's thread with the text (UTF-8, lines end in "\n"); Cancel and Esc
  // run nothing.
  virtual void edit_text(TextDialog dialog, std::function<void(std::string)> save) = 0;
  // The system's shortcut-entry control with Save and Cancel. Save runs
  // `apply` on the dialog's thread: nothing back closes the dialog; a reason
  // is shown in it and it stays open for another try.
  virtual void capture_shortcut(ShortcutDialog dialog, std::function<std::optional<std::string>(Chord)> apply) = 0;
  // Closes every open dialog as Cancel would, and waits for their threads.
  virtual void close_all() = 0;
};

std::shared_ptr<Dialogs> make_system_dialogs();

}  // namespace nalfor::platform
