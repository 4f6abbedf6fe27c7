// The real tray icon, registry key and image decoder under Windows (or Wine).
#include <windows.h>
#include <shellapi.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "platform/shell_launcher.h"
#include "platform/tray_icon.h"
#include "platform/user_registry_key.h"
#include "platform/win32/tray_menu_win32.h"

namespace nalfor::platform {
namespace {

// Reads one row by its position. The text comes back through the reference because dwTypeData
// points into a local buffer; that pointer in the returned struct must not be used.
MENUITEMINFOW item_info(HMENU menu, UINT position, std::wstring& text) {
  MENUITEMINFOW info{};
  info.cbSize = sizeof info;
  info.fMask = MIIM_FTYPE | MIIM_STATE | MIIM_STRING | MIIM_ID | MIIM_SUBMENU;
  wchar_t buffer[256] = {};
  info.dwTypeData = buffer;
  // One less than the buffer holds, so the zeroed last character still ends the longest text.
  info.cch = 255;
  EXPECT_TRUE(GetMenuItemInfoW(menu, position, TRUE, &info));
  text = buffer;
  return info;
}

TEST(TrayMenuWin32, NativeMenuCarriesEveryKindOfRow) {
  int chosen = 0;
  std::vector<MenuItem> items(5);
  items[0].text = "Nalfor - Idle";
  items[0].enabled = false;
  items[1] = MenuItem::make_separator();
  items[2].text = "Start / Stop Recording";
  items[2].is_default = true;
  items[2].action = [&] { chosen = 2; };
  // The literal is split after \xA7 because a hex escape takes every hex digit that follows, and
  // the a of "ais" would be one.
  items[3].text_fn = [] {
    return std::string(
        "Language - Fran\xC3\xA7"
        "ais");
  };
  items[3].submenu = [&] {
    MenuItem english;
    english.text = "Tom & Jerry";
    english.radio = true;
    english.checked = [] { return true; };
    english.action = [&] { chosen = 4; };
    return std::vector<MenuItem>{english};
  };
  items[4].text = "Start Nalfor when I sign in";
  items[4].checked = [] { return true; };

  std::vector<std::function<void()>> actions;
  HMENU menu = win32::build_native_menu(items, actions);
  ASSERT_NE(menu, nullptr);
  ASSERT_EQ(GetMenuItemCount(menu), 5);

  std::wstring text;
  auto info = item_info(menu, 0, text);
  EXPECT_EQ(text, L"Nalfor - Idle");
  EXPECT_TRUE(info.fState & MFS_DISABLED);
  info = item_info(menu, 1, text);
  EXPECT_TRUE(info.fType & MFT_SEPARATOR);
  info = item_info(menu, 2, text);
  EXPECT_TRUE(info.fState & MFS_DEFAULT);
  EXPECT_FALSE(info.fState & MFS_DISABLED);
  // TRUE asks for a position instead of an id, so the expected 2 is the index of the row in items.
  EXPECT_EQ(GetMenuDefaultItem(menu, TRUE, 0), 2u);
  info = item_info(menu, 3, text);
  EXPECT_EQ(text, L"Language - Fran\u00e7ais");
  ASSERT_NE(info.hSubMenu, nullptr);
  std::wstring sub_text;
  auto sub = item_info(info.hSubMenu, 0, sub_text);
  // A single & in a Win32 menu text marks the next letter as the access key and is not shown, so
  // the builder must double it.
  EXPECT_EQ(sub_text, L"Tom && Jerry");
  EXPECT_TRUE(sub.fType & MFT_RADIOCHECK);
  EXPECT_TRUE(sub.fState & MFS_CHECKED);
  info = item_info(menu, 4, text);
  EXPECT_TRUE(info.fState & MFS_CHECKED);
  // Both rows are checked, but only the one with radio set gets the round mark; this one keeps the
  // plain tick.
  EXPECT_FALSE(info.fType & MFT_RADIOCHECK);

  // Ids start at 1, and id n belongs to actions[n - 1]. Both bounds are asserted first, since an
  // id of 0 would wrap to a huge index. Rows of the submenu share this one list with the top menu.
  ASSERT_GE(sub.wID, 1u);
  ASSERT_LE(sub.wID, actions.size());
  actions[sub.wID - 1]();
  EXPECT_EQ(chosen, 4);
  // This destroys the submenu as well, so info.hSubMenu needs no call of its own.
  DestroyMenu(menu);
}

TEST(TrayMenuWin32, IconFromRgbaKeepsItsSize) {
  // Four bytes a pixel: 32 * 32 * 4 = 4096 bytes, the amount the size calls for.
  RgbaImage image{32, 32, std::vector<std::uint8_t>(32 * 32 * 4, 200)};
  HICON icon = win32::icon_from_rgba(image);
  ASSERT_NE(icon, nullptr);
  ICONINFO info{};
  ASSERT_TRUE(GetIconInfo(icon, &info));
  BITMAP bitmap{};
  GetObjectW(info.hbmColor, sizeof bitmap, &bitmap);
  EXPECT_EQ(bitmap.bmWidth, 32);
  EXPECT_EQ(bitmap.bmHeight, 32);
  // GetIconInfo makes new bitmaps that belong to the caller, so they are deleted apart from the
  // icon.
  DeleteObject(info.hbmColor);
  DeleteObject(info.hbmMask);
  DestroyIcon(icon);
  // A 2 by 2 image needs 16 bytes and has none; the answer must be null, not an icon made from
  // memory past the end.
  EXPECT_EQ(win32::icon_from_rgba(RgbaImage{2, 2, {}}), nullptr);
}

// Whether the shell still knows the icon of this window.
bool icon_present(HWND hwnd) {
  // NIM_MODIFY succeeds only for an icon the shell holds under this window and id, which makes it
  // usable as a question. As a side effect, the tip of an icon that is found becomes "probe".
  NOTIFYICONDATAW data{};
  data.cbSize = sizeof data;
  data.hWnd = hwnd;
  data.uID = 1;
  data.uFlags = NIF_TIP;
  // copy() writes five characters and no terminator; the zeroed struct supplies it.
  std::wstring(L"probe").copy(data.szTip, 5);
  return Shell_NotifyIconW(NIM_MODIFY, &data) != FALSE;
}

TEST(TrayIconWin32, LifecycleBalloonsAndTheClickOnTheIcon) {
  // Atomic because the action writes them on the icon's thread while the test reads them on its
  // own.
  std::atomic<int> clicks{0};
  std::atomic<DWORD> click_thread{0};
  auto tray = make_system_tray_icon("nalfor-test", RgbaImage{32, 32, std::vector<std::uint8_t>(32 * 32 * 4, 255)},
                                    "Nalfor", [&] {
                                      MenuItem record;
                                      record.text = "Start / Stop Recording";
                                      record.is_default = true;
                                      record.action = [&] {
                                        click_thread = GetCurrentThreadId();
                                        ++clicks;
                                      };
                                      return std::vector<MenuItem>{record};
                                    });
  EXPECT_FALSE(tray->notify("Nalfor", "not yet"));
  tray->run_detached();
  // The window carries the name given to the icon, so each test uses a name of its own to find its
  // own window. There is no wait: the window must exist once run_detached() returns.
  const HWND hwnd = FindWindowW(L"NalforTrayWindow", L"nalfor-test");
  ASSERT_NE(hwnd, nullptr);
  EXPECT_TRUE(icon_present(hwnd));

  tray->set_title("Nalfor - Idle");
  tray->update_menu();
  EXPECT_TRUE(tray->notify("Nalfor", "Ready. Press Alt + Space to dictate."));

  // A click on the icon arrives as the callback message; it runs the default item
  // on the icon's thread.
  SendMessageW(hwnd, WM_APP + 1, 1, MAKELPARAM(NIN_SELECT, 1));
  SendMessageW(hwnd, WM_APP + 1, 1, MAKELPARAM(WM_LBUTTONUP, 1));
  // SendMessageW returns only when the window's thread has handled the message, so no wait is
  // needed. The check is for at least one call, leaving open whether both messages count as a
  // click.
  EXPECT_GE(clicks.load(), 1);
  EXPECT_NE(click_thread.load(), GetCurrentThreadId());

  // The shell restarted: the icon is added again.
  SendMessageW(hwnd, RegisterWindowMessageW(L"TaskbarCreated"), 0, 0);
  EXPECT_TRUE(icon_present(hwnd));

  tray->stop();
  EXPECT_FALSE(IsWindow(hwnd));
  EXPECT_FALSE(icon_present(hwnd));
  EXPECT_FALSE(tray->notify("Nalfor", "after stop"));
  // Stopping twice must be harmless.
  tray->stop();
}

// The popup menu window of the tray's thread, once it is open.
HWND wait_for_popup_menu() {
  // Up to 300 tries 10 ms apart, about 3 seconds, then null. The class #32768 is the system's own
  // for popup menus.
  for (int i = 0; i < 300; ++i) {
    HWND menu = FindWindowW(L"#32768", nullptr);
    if (menu != nullptr && IsWindowVisible(menu)) return menu;
    Sleep(10);
  }
  return nullptr;
}

TEST(TrayIconWin32, RightClickOpensTheMenuAndRunsTheChosenRow) {
  std::atomic<int> chosen{0};
  auto tray = make_system_tray_icon("nalfor-menu-test", RgbaImage{16, 16, std::vector<std::uint8_t>(16 * 16 * 4, 9)},
                                    "Nalfor", [&] {
                                      std::vector<MenuItem> items(3);
                                      items[0].text = "Nalfor - Idle";
                                      items[0].enabled = false;
                                      items[1].text = "Start / Stop Recording";
                                      items[1].action = [&] { chosen = 1; };
                                      items[2].text = "Quit";
                                      items[2].action = [&] { chosen = 2; };
                                      return items;
                                    });
  tray->run_detached();
  const HWND hwnd = FindWindowW(L"NalforTrayWindow", L"nalfor-menu-test");
  ASSERT_NE(hwnd, nullptr);
  // Posted, not sent: a popup menu runs its own message loop until it closes, and a send could
  // block this thread for that long. The low word holds the event and the high word the icon id.
  PostMessageW(hwnd, WM_APP + 1, 1, MAKELPARAM(WM_CONTEXTMENU, 1));
  HWND menu = wait_for_popup_menu();
  ASSERT_NE(menu, nullptr);
  Sleep(100);
  // Up from no selection lands on the last row; Enter chooses it.
  for (WPARAM key : {VK_UP, VK_RETURN}) {
    PostMessageW(menu, WM_KEYDOWN, key, 0);
    Sleep(50);
  }
  // The choice is handled on the icon's thread, so the test polls for up to about 2 seconds.
  for (int i = 0; i < 200 && chosen == 0; ++i) Sleep(10);
  EXPECT_EQ(chosen.load(), 2);

  // Stopping while the menu is open closes it and removes the icon.
  PostMessageW(hwnd, WM_APP + 1, 1, MAKELPARAM(WM_CONTEXTMENU, 1));
  ASSERT_NE(wait_for_popup_menu(), nullptr);
  // Called from the test's thread while the icon's thread is inside the menu loop. The window must
  // be gone by the time it returns.
  tray->stop();
  EXPECT_FALSE(IsWindow(hwnd));
  EXPECT_FALSE(icon_present(hwnd));
}

TEST(UserRegistryKeyWin32, RunValueIsSetQueriedAndDeleted) {
  auto run = make_system_user_registry_key("Software\\Microsoft\\Windows\\CurrentVersion\\Run");
  // The process id keeps the value apart from a real autostart entry and from other runs of this
  // test.
  const std::string name = "NalforTest" + std::to_string(GetCurrentProcessId());
  EXPECT_FALSE(run->query(name));
  // The quotes, the space and the two-byte é must all survive the way into the registry and back
  // to UTF-8.
  const std::string command = "\"C:\\Program Files\\Nalfor \xC3\xA9t\xC3\xA9\\Nalfor.exe\"";
  run->set_string(name, command);
  auto value = run->query(name);
  ASSERT_TRUE(value);
  EXPECT_EQ(value->text, command);
  EXPECT_FALSE(value->number);

  // The direct API puts a DWORD under the same name, which replaces the string and its type.
  HKEY key = nullptr;
  ASSERT_EQ(
      RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Run", 0, KEY_SET_VALUE, &key),
      ERROR_SUCCESS);
  const DWORD zero = 0;
  // Widening char by char is enough because the name is plain ASCII.
  const std::wstring wide_name(name.begin(), name.end());
  RegSetValueExW(key, wide_name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&zero), sizeof zero);
  RegCloseKey(key);
  value = run->query(name);
  ASSERT_TRUE(value);
  // A stored zero is a value: number must hold 0, which an empty optional would not equal.
  EXPECT_EQ(value->number, 0u);

  run->remove(name);
  EXPECT_FALSE(run->query(name));
  run->remove(name);  // already gone
}

TEST(ShellLauncherWin32, RefusesWhatIsNotAFolder) {
  auto shell = make_system_shell_launcher();
  wchar_t exe[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, exe, MAX_PATH);
  // This path exists but is the running test program; opening it would start the program instead
  // of showing a folder.
  EXPECT_FALSE(shell->open_folder(exe));
  EXPECT_FALSE(shell->open_folder(L"C:\\nalfor-no-such-folder"));
}

TEST(UserRegistryKeyWin32, AMissingKeyIsNeverCreated) {
  auto missing = make_system_user_registry_key("Software\\NalforNoSuchKey\\Run");
  EXPECT_FALSE(missing->query("Nalfor"));
  try {
    missing->set_string("Nalfor", "x");
    // Reached only if nothing was thrown; a write to a missing key has to end in a RegistryError.
    FAIL() << "set on a missing key";
  } catch (const RegistryError& error) {
    EXPECT_STRNE(error.what(), "");
  }
  HKEY key = nullptr;
  // The parent is checked, since creating the full path would have made it too.
  EXPECT_NE(RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\NalforNoSuchKey", 0, KEY_READ, &key), ERROR_SUCCESS);
}

}  // namespace
}  // namespace nalfor::platform
