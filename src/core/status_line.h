#pragma once
// The status line: the tray icon's tooltip and the first row of its menu,
// which say what the dictation cycle is doing.
#include <mutex>
#include <string>

#include "core/gui_thread.h"
#include "platform/tray_icon.h"

namespace nalfor::core {

class StatusLine {
 public:
  explicit StatusLine(GuiThread& gui) : gui_(gui) {}

  // GUI thread: the icon the line is shown on (nullptr: none yet).
  void attach(platform::TrayIcon* tray) { tray_ = tray; }
  // Any thread: queues set_menu_status(label).
  void update_tray_status(std::string label);
  // GUI thread: applies the label to the tooltip and the menu.
  void set_menu_status(const std::string& label);
  // Any thread: the label as last applied.
  std::string tray_status_label() const;
  // GUI thread: asks the icon to rebuild its menu; failures are ignored.
  void refresh_tray_menu();

 private:
  GuiThread& gui_;
  platform::TrayIcon* tray_ = nullptr;
  mutable std::mutex mutex_;  // the tray's thread reads the label
  std::string label_ = "Nalfor - Starting...";
};

}  // namespace nalfor::core
