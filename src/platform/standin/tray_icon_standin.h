#pragma once
// The tray icon without a desktop: a thread of its own like the real one, on
// which tests read the menu as it would be shown and choose its items.
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/tray_icon.h"

namespace nalfor::platform {

// One menu row as it would be shown: texts computed, marks resolved.
struct MenuRow {
  std::string text;
  bool enabled = true;
  bool is_default = false;
  bool checked = false;
  bool radio = false;
  bool separator = false;
  bool has_submenu = false;
  bool has_action = false;
  std::vector<MenuRow> submenu;
};

// Resolves a description the way the menu would show it (every submenu too).
std::vector<MenuRow> resolve_menu(const std::vector<MenuItem>& items);

struct Balloon {
  std::string title;
  std::string message;
};

class TrayIconStandin : public TrayIcon {
 public:
  TrayIconStandin(std::string name, RgbaImage image, std::string title, MenuCallback menu);
  ~TrayIconStandin() override;

  void run_detached() override;
  void set_title(const std::string& title) override;
  void update_menu() override;
  bool notify(const std::string& title, const std::string& message) override;
  void stop() override;

  // The menu as a right click would show it, built on the icon's thread.
  std::vector<MenuRow> menu();
  // Chooses the item at a path of texts ({"Microphone", "System default"}) on
  // the icon's thread; false when there is no such enabled item with an action.
  bool click(const std::vector<std::string>& path);
  // A click on the icon itself: runs the default item; false when there is none.
  bool click_icon();

  bool running() const { return running_; }
  const std::string& name() const { return name_; }
  const RgbaImage& image() const { return image_; }
  std::string title() const;
  std::vector<Balloon> balloons() const;
  int menu_updates() const;
  // Makes every balloon fail, as a broken shell would.
  std::atomic<bool> refuse_balloons{false};

 private:
  // Runs fn on the icon's thread (or here when it isn't running) and waits.
  void on_icon_thread(const std::function<void()>& fn);
  void loop();

  const std::string name_;
  const RgbaImage image_;
  const MenuCallback menu_;
  std::atomic<bool> running_{false};

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;
  bool quit_ = false;
  std::string title_;
  std::vector<Balloon> balloons_;
  int menu_updates_ = 0;
  std::thread thread_;
};

}  // namespace nalfor::platform
