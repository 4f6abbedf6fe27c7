#include "platform/standin/dialogs_standin.h"

#include <utility>

namespace nalfor::platform {

void DialogsStandin::edit_text(TextDialog dialog, std::function<void(std::string)> save) {
  std::lock_guard lock(mutex_);
  ++requests_;
  if (open_) return;  // brought forward, as the real one is
  open_ = Open{std::move(dialog), std::move(save)};
}

void DialogsStandin::close_all() {
  std::lock_guard lock(mutex_);
  open_.reset();
}

std::optional<TextDialog> DialogsStandin::open_text() const {
  std::lock_guard lock(mutex_);
  if (!open_) return std::nullopt;
  return open_->dialog;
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
