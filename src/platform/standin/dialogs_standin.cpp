/*
 * Holds at most one text dialog and one shortcut dialog as plain data, each with the callback the
 * application passed in. A test reads them and answers through save_text, cancel or save_shortcut,
 * and the callback runs on the answering thread. mutex_ guards the state but is released around
 * callbacks, so these may open or close dialogs themselves.
 */
#include "platform/standin/dialogs_standin.h"

#include <utility>

namespace nalfor::platform {

void DialogsStandin::edit_text(TextDialog dialog, std::function<void(std::string)> save) {
  std::lock_guard lock(mutex_);
  ++requests_;
  if (open_) return;  // brought forward, as the real one is
  open_ = Open{std::move(dialog), std::move(save)};
}

void DialogsStandin::capture_shortcut(ShortcutDialog dialog, std::function<std::optional<std::string>(Chord)> apply) {
  std::lock_guard lock(mutex_);
  ++requests_;
  // The second request is counted, but its dialog and callback are dropped and the first stays.
  if (shortcut_) return;
  shortcut_ = OpenShortcut{std::move(dialog), std::move(apply), std::nullopt};
}

void DialogsStandin::close_all() {
  std::lock_guard lock(mutex_);
  open_.reset();
  shortcut_.reset();
}

std::optional<ShortcutDialog> DialogsStandin::open_shortcut() const {
  std::lock_guard lock(mutex_);
  if (!shortcut_) return std::nullopt;
  return shortcut_->dialog;
}

std::optional<std::string> DialogsStandin::shortcut_reason() const {
  std::lock_guard lock(mutex_);
  return shortcut_ ? shortcut_->reason : std::nullopt;
}

bool DialogsStandin::save_shortcut(const Chord& chord) {
  std::function<std::optional<std::string>(Chord)> apply;
  {
    std::lock_guard lock(mutex_);
    if (!shortcut_) return false;
    // Copied, not moved: after a refusal the dialog stays open and needs the callback for the next
    // try.
    apply = shortcut_->apply;
    shortcut_->reason.reset();  // the dialog clears it while it asks again
  }
  // As on the dialog's thread: the lock is not held while the application answers.
  std::optional<std::string> reason = apply(chord);
  std::lock_guard lock(mutex_);
  ++shortcut_answers_;
  // close_all may have run while the application answered; the answer still counts.
  if (!shortcut_) return true;
  if (reason) {
    shortcut_->reason = std::move(reason);
  } else {
    shortcut_.reset();
  }
  return true;
}

std::optional<TextDialog> DialogsStandin::open_text() const {
  std::lock_guard lock(mutex_);
  if (!open_) return std::nullopt;
  return open_->dialog;
}

int DialogsStandin::shortcut_answers() const {
  std::lock_guard lock(mutex_);
  return shortcut_answers_;
}

int DialogsStandin::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

bool DialogsStandin::save_text(const std::string& text) {
  std::function<void(std::string)> save;
  {
    std::lock_guard lock(mutex_);
    if (!open_) return false;
    // The dialog is gone before its callback runs, so a save that asks for a new text dialog gets
    // one.
    save = std::move(open_->save);
    open_.reset();
  }
  save(text);
  return true;
}

bool DialogsStandin::cancel() {
  std::lock_guard lock(mutex_);
  if (!open_) return false;
  open_.reset();
  return true;
}

}  // namespace nalfor::platform
