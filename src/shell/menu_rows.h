#pragma once
// The kinds of menu row the tray's menus are made of.
#include <functional>
#include <string>
#include <utility>

#include "platform/tray_icon.h"

namespace nalfor::shell {

inline platform::MenuItem plain_row(std::string text, std::function<void()> action = {}) {
  platform::MenuItem item;
  item.text = std::move(text);
  item.action = std::move(action);
  return item;
}

inline platform::MenuItem disabled_row(std::string text) {
  platform::MenuItem item = plain_row(std::move(text));
  item.enabled = false;
  return item;
}

inline platform::MenuItem submenu_row(std::string text, platform::MenuCallback items) {
  platform::MenuItem item = plain_row(std::move(text));
  item.submenu = std::move(items);
  return item;
}

// A row with a tick (or, with radio, a dot) when mark is set.
inline platform::MenuItem marked_row(std::string text, bool mark, bool radio, std::function<void()> action) {
  platform::MenuItem item = plain_row(std::move(text), std::move(action));
  item.radio = radio;
  item.checked = [mark] { return mark; };
  return item;
}

}  // namespace nalfor::shell
