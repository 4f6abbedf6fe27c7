// The tray icon: Shell_NotifyIconW on a hidden window served by a thread of its own.
#include <windows.h>
#include <shellapi.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "platform/tray_icon.h"
#include "platform/win32/tray_menu_win32.h"
#include "platform/win32/utf.h"

namespace nalfor::platform {
namespace win32 {

// A single ampersand in a menu label marks the next letter as a shortcut and isn't shown. Doubling
// it displays it literally: "A & B" becomes "A && B".
std::wstring menu_text(const std::string& text) {
  std::wstring wide = widen(text);
  std::wstring out;
  out.reserve(wide.size());
  for (wchar_t c : wide) {
    out.push_back(c);
    if (c == L'&') out.push_back(L'&');
  }
  return out;
}

// Builds the menu recursively and appends one action for each item that isn't a separator. An
// item's command ID is its one-based place in actions, shared across all submenus. For Open, a
// separator, and More containing About, the IDs are 1, 2 and 3. The caller destroys the returned
// menu, which takes its submenus along.
HMENU build_native_menu(const std::vector<MenuItem>& items, std::vector<std::function<void()>>& actions) {
  HMENU menu = CreatePopupMenu();
  if (menu == nullptr) return nullptr;
  UINT position = 0;
  for (const auto& item : items) {
    MENUITEMINFOW info{};
    info.cbSize = sizeof info;
    // Declared outside the branch because info points into it until InsertMenuItemW has copied the
    // text.
    std::wstring text;
    if (item.separator) {
      info.fMask = MIIM_FTYPE;
      info.fType = MFT_SEPARATOR;
    } else {
      text = menu_text(item.label());
      info.fMask = MIIM_FTYPE | MIIM_STATE | MIIM_STRING | MIIM_ID;
      info.fType = item.radio ? MFT_RADIOCHECK : 0;
      info.dwTypeData = text.data();
      info.fState = (item.enabled ? MFS_ENABLED : MFS_DISABLED) | (item.is_default ? MFS_DEFAULT : 0) |
                    (item.checked && item.checked() ? MFS_CHECKED : 0);
      // An item with a submenu gets an empty action, which keeps the numbering in step. This must
      // happen before the recursion below, or the children would take the parent's ID.
      actions.push_back(item.submenu ? std::function<void()>{} : item.action);
      info.wID = static_cast<UINT>(actions.size());
      if (item.submenu) {
        info.fMask |= MIIM_SUBMENU;
        info.hSubMenu = build_native_menu(item.submenu(), actions);
      }
    }
    InsertMenuItemW(menu, position++, TRUE, &info);
  }
  return menu;
}

// Returns an icon that the caller must destroy, or null when the sizes don't match or a GDI call
// fails.
HICON icon_from_rgba(const RgbaImage& image) {
  // The copy loop below relies on exactly four bytes per pixel: a 16 by 16 image must hold 1024.
  if (image.width <= 0 || image.height <= 0 ||
      image.pixels.size() != static_cast<std::size_t>(image.width) * image.height * 4) {
    return nullptr;
  }
  BITMAPV5HEADER header{};
  header.bV5Size = sizeof header;
  header.bV5Width = image.width;
  header.bV5Height = -image.height;  // top-down rows
  header.bV5Planes = 1;
  header.bV5BitCount = 32;
  header.bV5Compression = BI_BITFIELDS;
  header.bV5RedMask = 0x00ff0000;
  header.bV5GreenMask = 0x0000ff00;
  header.bV5BlueMask = 0x000000ff;
  header.bV5AlphaMask = 0xff000000;
  void* bits = nullptr;
  HDC screen = GetDC(nullptr);
  HBITMAP colour = CreateDIBSection(screen, reinterpret_cast<BITMAPINFO*>(&header), DIB_RGB_COLORS, &bits, nullptr, 0);
  ReleaseDC(nullptr, screen);
  if (colour == nullptr) return nullptr;
  auto* out = static_cast<std::uint8_t*>(bits);
  // Swaps red and blue, as the masks above put blue in the lowest byte. Rows of 32-bit pixels need
  // no padding, so one running index covers the whole image.
  for (std::size_t i = 0; i < image.pixels.size(); i += 4) {
    out[i + 0] = image.pixels[i + 2];
    out[i + 1] = image.pixels[i + 1];
    out[i + 2] = image.pixels[i + 0];
    out[i + 3] = image.pixels[i + 3];
  }
  // An all-zero mask: the colour bitmap's alpha decides.
  std::vector<std::uint8_t> zeros(static_cast<std::size_t>((image.width + 15) / 16 * 2) * image.height, 0);
  // The rows of a one-bit bitmap are padded to 16 bits: a width of 17 takes (17 + 15) / 16 * 2 = 4
  // bytes.
  HBITMAP mask = CreateBitmap(image.width, image.height, 1, 1, zeros.data());
  ICONINFO info{};
  info.fIcon = TRUE;
  info.hbmMask = mask;
  info.hbmColor = colour;
  HICON icon = CreateIconIndirect(&info);
  // CreateIconIndirect copies both bitmaps, so ours are released whether or not it succeeded.
  DeleteObject(colour);
  if (mask != nullptr) DeleteObject(mask);
  return icon;
}

}  // namespace win32

namespace {

constexpr wchar_t CLASS_NAME[] = L"NalforTrayWindow";
constexpr UINT CALLBACK_MESSAGE = WM_APP + 1;
constexpr UINT STOP_MESSAGE = WM_APP + 2;
constexpr UINT ICON_ID = 1;

// Copies text into a fixed-size field of the notification structure, cutting it to N - 1
// characters and always ending it with a null.
template <std::size_t N>
void copy_text(wchar_t (&field)[N], const std::string& text) {
  const std::wstring wide = win32::widen(text);
  std::size_t n = std::min(wide.size(), N - 1);
  // Never keep half of a surrogate pair.
  if (n < wide.size() && n > 0 && wide[n - 1] >= 0xD800 && wide[n - 1] <= 0xDBFF) --n;
  wide.copy(field, n);
  field[n] = L'\0';
}

// The icon lives on its own thread, which creates the window, runs the message loop and handles
// clicks. Other threads reach it through Shell_NotifyIconW under mutex_ or by posting a message.
// lifecycle_ is separate and guards starting and stopping, so stop() can wait for the thread while
// that thread still takes mutex_.
class Win32TrayIcon : public TrayIcon {
 public:
  Win32TrayIcon(std::string name, RgbaImage image, std::string title, MenuCallback menu)
      : name_(std::move(name)), image_(std::move(image)), title_(std::move(title)), menu_(std::move(menu)) {}
  ~Win32TrayIcon() override { stop(); }

  void run_detached() override {
    std::lock_guard lock(lifecycle_);
    // A second call while the thread is running does nothing.
    if (thread_.joinable()) return;
    std::promise<void> ready;
    auto started = ready.get_future();
    // A promise can be fulfilled only once, so each run needs a fresh one.
    finished_ = std::promise<void>();
    done_ = finished_.get_future();
    thread_ = std::thread([this, ready = std::move(ready)]() mutable { loop(ready); });
    // Waits until the window and icon have been attempted, so notify() and set_title() can work as
    // soon as this returns.
    started.wait();
  }

  void set_title(const std::string& title) override {
    std::lock_guard lock(mutex_);
    // Stored even without a window, because add_icon() reads it when the icon is added or
    // restored.
    title_ = title;
    if (hwnd_ == nullptr) return;
    NOTIFYICONDATAW data = base_data();
    data.uFlags = NIF_TIP | NIF_SHOWTIP;
    copy_text(data.szTip, title_);
    Shell_NotifyIconW(NIM_MODIFY, &data);
  }

  // The menu is built from its description each time it is shown, so there is
  // nothing to do ahead of that.
  void update_menu() override {}

  bool notify(const std::string& title, const std::string& message) override {
    std::lock_guard lock(mutex_);
    if (hwnd_ == nullptr) return false;
    NOTIFYICONDATAW data = base_data();
    data.uFlags = NIF_INFO;
    data.dwInfoFlags = NIIF_INFO;
    copy_text(data.szInfoTitle, title);
    // An empty text would tell the shell to remove the notification instead of showing it, hence
    // the space.
    copy_text(data.szInfo, message.empty() ? std::string(" ") : message);
    return Shell_NotifyIconW(NIM_MODIFY, &data) != FALSE;
  }

  void stop() override {
    std::lock_guard lock(lifecycle_);
    if (!thread_.joinable()) return;
    HWND hwnd = nullptr;
    {
      // Held just long enough to read the handle. The icon's thread needs this mutex in
      // WM_DESTROY, so keeping it during the wait below would block the shutdown.
      std::lock_guard state(mutex_);
      hwnd = hwnd_;
    }
    // A thread can't join itself, so this case detaches instead of waiting.
    if (thread_.get_id() == std::this_thread::get_id()) {
      // Asked from a menu action: the loop ends once the action returns.
      if (hwnd != nullptr) PostMessageW(hwnd, STOP_MESSAGE, 0, 0);
      thread_.detach();
      return;
    }
    if (hwnd != nullptr) PostMessageW(hwnd, STOP_MESSAGE, 0, 0);
    // std::thread has no join with a time limit, so the wait is on the future that loop() fulfils
    // as its last step.
    if (done_.wait_for(std::chrono::seconds(5)) == std::future_status::ready) {
      thread_.join();
    } else {
      thread_.detach();  // a shell that hangs must not hang the program's exit
    }
  }

 private:
  NOTIFYICONDATAW base_data() const {
    NOTIFYICONDATAW data{};
    data.cbSize = sizeof data;
    data.hWnd = hwnd_;
    data.uID = ICON_ID;
    return data;
  }

  // Called on the icon's thread, under mutex_.
  bool add_icon() {
    NOTIFYICONDATAW data = base_data();
    data.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP | NIF_SHOWTIP;
    data.uCallbackMessage = CALLBACK_MESSAGE;
    data.hIcon = icon_;
    copy_text(data.szTip, title_);
    // Adding fails if the shell already has this icon; modifying it then brings it up to date.
    if (!Shell_NotifyIconW(NIM_ADD, &data) && !Shell_NotifyIconW(NIM_MODIFY, &data)) return false;
    data.uVersion = NOTIFYICON_VERSION_4;
    // Decides how handle() reads the callback messages, so it is determined again each time the
    // icon is added.
    version4_ = Shell_NotifyIconW(NIM_SETVERSION, &data) != FALSE;
    return true;
  }

  static void register_class() {
    static const bool registered = [] {
      WNDCLASSEXW wc{};
      wc.cbSize = sizeof wc;
      wc.lpfnWndProc = &Win32TrayIcon::window_proc;
      wc.hInstance = GetModuleHandleW(nullptr);
      wc.lpszClassName = CLASS_NAME;
      return RegisterClassExW(&wc) != 0;
    }();
    (void)registered;
  }

  void loop(std::promise<void>& ready) {
    register_class();
    // The shell broadcasts this message when its taskbar is created; handle() answers by adding
    // the icon again.
    taskbar_created_ = RegisterWindowMessageW(L"TaskbarCreated");
    icon_ = win32::icon_from_rgba(image_);
    // A hidden top-level window: unlike a message-only one it hears the
    // TaskbarCreated broadcast when the shell restarts.
    HWND hwnd = CreateWindowExW(0, CLASS_NAME, win32::widen(name_).c_str(), WS_OVERLAPPED, 0, 0, 0, 0, nullptr, nullptr,
                                GetModuleHandleW(nullptr), this);
    {
      std::lock_guard lock(mutex_);
      hwnd_ = hwnd;
      if (hwnd_ != nullptr) add_icon();
    }
    // Signalled even when the window couldn't be created, or run_detached() would wait forever.
    ready.set_value();
    if (hwnd != nullptr) {
      MSG msg;
      // Ends on the quit message that WM_DESTROY posts.
      while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
      }
    }
    if (icon_ != nullptr) DestroyIcon(icon_);
    icon_ = nullptr;
    finished_.set_value();
  }

  static LRESULT CALLBACK window_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_NCCREATE) {
      auto* create = reinterpret_cast<CREATESTRUCTW*>(lparam);
      SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    }
    auto* self = reinterpret_cast<Win32TrayIcon*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (self != nullptr) {
      LRESULT result = 0;
      if (self->handle(hwnd, message, wparam, lparam, result)) return result;
    }
    return DefWindowProcW(hwnd, message, wparam, lparam);
  }

  bool handle(HWND hwnd, UINT message, WPARAM, LPARAM lparam, LRESULT& result) {
    if (message == CALLBACK_MESSAGE) {
      // In version 4 the event is in the low word and the icon's ID in the high one; older
      // behaviour passes the bare mouse message.
      const UINT event = version4_ ? LOWORD(lparam) : static_cast<UINT>(lparam);
      const bool open_menu = version4_ ? event == WM_CONTEXTMENU : event == WM_RBUTTONUP;
      const bool run_default = version4_ ? (event == NIN_SELECT || event == NIN_KEYSELECT) : event == WM_LBUTTONUP;
      if (open_menu) show_menu(hwnd);
      if (run_default) this->run_default();
      return true;
    }
    if (message == taskbar_created_ && taskbar_created_ != 0) {
      std::lock_guard lock(mutex_);
      add_icon();
      return true;
    }
    switch (message) {
      case STOP_MESSAGE:
        // While the menu is open, this message arrives inside TrackPopupMenu's own loop. The menu
        // is closed first and show_menu() destroys the window afterwards, so the window doesn't
        // vanish beneath it.
        if (menu_open_) {
          stop_pending_ = true;
          EndMenu();
        } else {
          DestroyWindow(hwnd);
        }
        return true;
      case WM_DESTROY: {
        std::lock_guard lock(mutex_);
        // The icon is removed while hwnd_ is still set, because the shell identifies it by window
        // and ID. Clearing hwnd_ then makes notify() and set_title() stop using it.
        NOTIFYICONDATAW data = base_data();
        Shell_NotifyIconW(NIM_DELETE, &data);
        hwnd_ = nullptr;
        PostQuitMessage(0);
        result = 0;
        return true;
      }
      case WM_NCDESTROY:
        SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
        return false;
      default:
        return false;
    }
  }

  // An exception must not escape through the window procedure into the system code that called it.
  static void run_guarded(const std::function<void()>& action) {
    try {
      if (action) action();
    } catch (...) {
      // Actions only hand work to the GUI thread; a failure there must not end the tray.
    }
  }

  void run_default() {
    if (!menu_) return;
    // Copied out of the menu description, which is gone by the time the action runs. If no enabled
    // default item has an action, this stays empty and nothing runs.
    std::function<void()> action;
    try {
      for (const auto& item : menu_()) {
        if (!item.separator && item.is_default && item.enabled && item.action) {
          action = item.action;
          break;
        }
      }
    } catch (...) {
      return;
    }
    run_guarded(action);
  }

  void show_menu(HWND hwnd) {
    // TrackPopupMenu keeps dispatching messages, so another click could get here while a menu is
    // open.
    if (!menu_ || menu_open_) return;
    std::vector<std::function<void()>> actions;
    HMENU menu = nullptr;
    try {
      menu = win32::build_native_menu(menu_(), actions);
    } catch (...) {
      menu = nullptr;
    }
    if (menu == nullptr) return;
    POINT at{};
    GetCursorPos(&at);
    // Without the foreground the menu would not close when the user clicks elsewhere.
    SetForegroundWindow(hwnd);
    menu_open_ = true;
    // With TPM_RETURNCMD the chosen ID is returned instead of being sent as a message; 0 means
    // that nothing was picked.
    const UINT chosen = static_cast<UINT>(
        TrackPopupMenu(menu, TPM_RETURNCMD | TPM_RIGHTBUTTON | TPM_NONOTIFY, at.x, at.y, 0, hwnd, nullptr));
    menu_open_ = false;
    // The customary companion to SetForegroundWindow: a harmless message that forces a task
    // switch, so that the next menu opens and closes properly.
    PostMessageW(hwnd, WM_NULL, 0, 0);
    DestroyMenu(menu);
    // IDs start at 1, so ID 3 runs actions[2]. The action runs after the menu is destroyed.
    if (chosen >= 1 && chosen <= actions.size()) run_guarded(actions[chosen - 1]);
    // Carries out the stop that was put off while the menu was open.
    if (stop_pending_) DestroyWindow(hwnd);
  }

  const std::string name_;
  const RgbaImage image_;
  std::mutex mutex_;  // hwnd_, title_
  std::string title_;
  HWND hwnd_ = nullptr;
  const MenuCallback menu_;

  // The icon's thread only.
  HICON icon_ = nullptr;
  UINT taskbar_created_ = 0;
  std::atomic<bool> version4_{false};
  bool menu_open_ = false;
  bool stop_pending_ = false;

  std::mutex lifecycle_;
  std::thread thread_;
  std::promise<void> finished_;
  std::future<void> done_;
};

}  // namespace

std::unique_ptr<TrayIcon> make_system_tray_icon(const std::string& name, RgbaImage image, const std::string& title,
                                                MenuCallback menu) {
  return std::make_unique<Win32TrayIcon>(name, std::move(image), title, std::move(menu));
}

}  // namespace nalfor::platform
