/*
 * Runs a tray icon's menu work on a worker thread fed by a task queue. Building the menu and
 * clicking go through on_icon_thread, which queues the work and waits, or runs it in place when no
 * worker can take it. run_detached starts the worker; stop sets quit_, wakes it and joins it once
 * the queue has drained. mutex_ is not held while menu callbacks or actions run, so those may call
 * back into the icon.
 */
#include "platform/standin/tray_icon_standin.h"

#include <exception>
#include <future>
#include <utility>

namespace nalfor::platform {

std::vector<MenuRow> resolve_menu(const std::vector<MenuItem>& items) {
  std::vector<MenuRow> rows;
  rows.reserve(items.size());
  for (const auto& item : items) {
    MenuRow row;
    row.separator = item.separator;
    // A separator keeps MenuRow's defaults, and none of its callbacks are called.
    if (!item.separator) {
      row.text = item.label();
      row.enabled = item.enabled;
      row.is_default = item.is_default;
      row.checked = item.checked ? item.checked() : false;
      row.radio = item.radio;
      row.has_action = static_cast<bool>(item.action);
      if (item.submenu) {
        row.has_submenu = true;
        row.submenu = resolve_menu(item.submenu());
      }
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

TrayIconStandin::TrayIconStandin(std::string name, RgbaImage image, std::string title, MenuCallback menu)
    : name_(std::move(name)), image_(std::move(image)), menu_(std::move(menu)), title_(std::move(title)) {}

TrayIconStandin::~TrayIconStandin() { stop(); }

void TrayIconStandin::run_detached() {
  std::lock_guard lock(mutex_);
  // A call while the thread is held does nothing. stop moves the thread out, so joinable() is
  // false afterwards and a new worker can start.
  if (thread_.joinable()) return;
  quit_ = false;
  running_ = true;
  thread_ = std::thread([this] { loop(); });
}

void TrayIconStandin::loop() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return quit_ || !tasks_.empty(); });
      // The wait lets an empty queue through only when quit_ is set. Tasks queued before stop
      // still run first, which releases the callers waiting for them.
      if (tasks_.empty()) return;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    task();
  }
}

void TrayIconStandin::on_icon_thread(const std::function<void()>& fn) {
  // The packaged task carries an exception from fn to the waiting caller through the future;
  // thrown straight out of loop, it would end the process.
  std::packaged_task<void()> task(fn);
  auto done = task.get_future();
  {
    std::unique_lock lock(mutex_);
    // The icon's own thread runs fn in place, because it would otherwise wait for a task that only
    // it can run.
    if (quit_ || !thread_.joinable() || thread_.get_id() == std::this_thread::get_id()) {
      lock.unlock();
      fn();
      return;
    }
    // std::function needs a copyable callable and packaged_task is move-only, so the queue holds a
    // lambda that refers to the local one.
    tasks_.emplace_back([&task] { task(); });
  }
  wake_.notify_one();
  done.get();
}

void TrayIconStandin::set_title(const std::string& title) {
  std::lock_guard lock(mutex_);
  title_ = title;
}

void TrayIconStandin::update_menu() {
  std::lock_guard lock(mutex_);
  ++menu_updates_;
}

bool TrayIconStandin::notify(const std::string& title, const std::string& message) {
  // Fails before run_detached and after stop, and a balloon that fails is not recorded.
  if (!running_ || refuse_balloons) return false;
  std::lock_guard lock(mutex_);
  balloons_.push_back({title, message});
  return true;
}

void TrayIconStandin::stop() {
  std::thread worker;
  {
    std::lock_guard lock(mutex_);
    quit_ = true;
    running_ = false;
    // Moved out under the lock but joined outside it, because loop needs mutex_ to finish. A
    // repeated stop finds an empty thread here, so the destructor can call it unconditionally.
    worker = std::move(thread_);
  }
  wake_.notify_all();
  // The icon's own thread may ask to stop (a menu action); it can't wait for itself.
  if (worker.joinable()) {
    if (worker.get_id() == std::this_thread::get_id()) {
      worker.detach();
    } else {
      worker.join();
    }
  }
}

std::vector<MenuRow> TrayIconStandin::menu() {
  std::vector<MenuRow> rows;
  on_icon_thread([&] { rows = resolve_menu(menu_ ? menu_() : std::vector<MenuItem>{}); });
  return rows;
}

namespace {

// The item at the end of a path of texts, building each submenu on the way.
std::function<void()> find_action(std::vector<MenuItem> items, const std::vector<std::string>& path) {
  // For {"Microphone", "System default"}, depth 0 finds the first item and builds its submenu, and
  // depth 1 returns the action of the match there. The first match at a level decides: if it is
  // disabled, the search ends even when a later item has the same text.
  for (std::size_t depth = 0; depth < path.size(); ++depth) {
    const MenuItem* found = nullptr;
    for (const auto& item : items) {
      if (!item.separator && item.label() == path[depth]) {
        found = &item;
        break;
      }
    }
    if (found == nullptr || !found->enabled) return {};
    if (depth + 1 == path.size()) return found->submenu ? std::function<void()>{} : found->action;
    if (!found->submenu) return {};
    // The new list is complete before the old one, which owns the submenu callback being called,
    // is replaced.
    auto next = found->submenu();
    items = std::move(next);
  }
  return {};
}

}  // namespace

bool TrayIconStandin::click(const std::vector<std::string>& path) {
  bool ran = false;
  on_icon_thread([&] {
    auto action = find_action(menu_ ? menu_() : std::vector<MenuItem>{}, path);
    if (action) {
      ran = true;
      action();
    }
  });
  return ran;
}

bool TrayIconStandin::click_icon() {
  bool ran = false;
  on_icon_thread([&] {
    if (!menu_) return;
    for (const auto& item : menu_()) {
      // Submenus aren't searched, and a default item that is disabled or has no action is passed
      // over in favour of a later one.
      if (!item.separator && item.is_default && item.enabled && item.action) {
        ran = true;
        item.action();
        return;
      }
    }
  });
  return ran;
}

std::string TrayIconStandin::title() const {
  std::lock_guard lock(mutex_);
  return title_;
}

std::vector<Balloon> TrayIconStandin::balloons() const {
  std::lock_guard lock(mutex_);
  return balloons_;
}

int TrayIconStandin::menu_updates() const {
  std::lock_guard lock(mutex_);
  return menu_updates_;
}

}  // namespace nalfor::platform
