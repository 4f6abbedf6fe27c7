#pragma once
// Native popup menus from menu descriptions (used by the tray icon; exposed for tests).
#include <windows.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/tray_icon.h"

namespace nalfor::platform::win32 {

// Builds a popup menu with every submenu. Command ids are 1-based indices into
// actions, which receives the action of every choosable item.
HMENU build_native_menu(const std::vector<MenuItem>& items, std::vector<std::function<void()>>& actions);

// A menu text with '&' doubled, so that it shows as written.
std::wstring menu_text(const std::string& text);

// The tray icon's image as an icon handle (owned by the caller; DestroyIcon).
HICON icon_from_rgba(const RgbaImage& image);

}  // namespace nalfor::platform::win32
