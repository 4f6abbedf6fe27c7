#pragma once
// The notification-area (system tray) icon: an image with a tooltip, a context
// menu built from a menu description each time it is about to be shown, the
// default item run by a click on the icon itself, and balloon notifications.
// The icon runs its own thread with its own message loop; menu callbacks and
// item actions run there.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/rgba_image.h"

namespace nalfor::platform {

struct MenuItem;
// A menu description: produces the items anew each time the menu is built.
using MenuCallback = std::function<std::vector<MenuItem>()>;

struct MenuItem {
  std::string text;
  std::function<std::string()> text_fn;  // when set, computes the text at each build
  std::function<void()> action;          // none: choosing the item does nothing
  bool enabled = true;
  bool is_default = false;        // shown in bold, run by a click on the icon
  std::function<bool()> checked;  // none: no mark
  bool radio = false;             // a dot instead of a tick
  bool separator = false;
  MenuCallback submenu;  // set: the item opens this submenu

  std::string label() const { return text_fn ? text_fn() : text; }
  static MenuItem make_separator() {
    MenuItem item;
    item.separator = true;
    return item;
  }
};

class TrayIcon {
 public:
  virtual ~TrayIcon() = default;

  // Starts the icon's thread and returns once the icon is in the tray.
  virtual void run_detached() = 0;
  // The tooltip.
  virtual void set_title(const std::string& title) = 0;
  // Asks for the menu to be built anew from its description.
  virtual void update_menu() = 0;
  // A balloon notification; false when it could not be shown (no icon, stopped).
  virtual bool notify(const std::string& title, const std::string& message) = 0;
  // Removes the icon and ends its thread. Safe to call more than once.
  virtual void stop() = 0;
};

// name: an internal name for the icon; title: the first tooltip.
std::unique_ptr<TrayIcon> make_system_tray_icon(const std::string& name, RgbaImage image, const std::string& title,
                                                MenuCallback menu);

}  // namespace nalfor::platform
