#include "core/status_line.h"

#include <utility>

namespace nalfor {

void StatusLine::show(std::string label) {
  gui_.call([this](const std::string& text) { show_now(text); }, std::move(label));
}

void StatusLine::show_now(const std::string& label) {
  {
    std::lock_guard lock(mutex_);
    label_ = label;
  }
  if (tray_) {
    try {
      tray_->set_title(label);
    } catch (...) {
      // the tooltip keeps its previous text
    }
  }
  refresh_menu();
}

std::string StatusLine::label() const {
  std::lock_guard lock(mutex_);
  return label_;
}

void StatusLine::refresh_menu() {
  if (!tray_) return;
  try {
    tray_->update_menu();
  } catch (...) {
    // the menu shows its previous contents until the next rebuild
  }
}

}  // namespace nalfor
