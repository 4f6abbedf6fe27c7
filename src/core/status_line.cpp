#include "core/status_line.h"

#include <utility>

namespace nalfor::core {

void StatusLine::update_tray_status(std::string label) {
  gui_.ui_call([this](const std::string& text) { set_menu_status(text); }, std::move(label));
}

void StatusLine::set_menu_status(const std::string& label) {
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
  refresh_tray_menu();
}

std::string StatusLine::tray_status_label() const {
  std::lock_guard lock(mutex_);
  return label_;
}

void StatusLine::refresh_tray_menu() {
  if (!tray_) return;
  try {
    tray_->update_menu();
  } catch (...) {
    // the menu shows its previous contents until the next rebuild
  }
}

}  // namespace nalfor::core
