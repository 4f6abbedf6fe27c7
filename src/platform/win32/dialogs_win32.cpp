// The dialogs as Win32 dialog boxes built from in-memory templates, each run
// by DialogBoxIndirectParamW on a thread of its own.
#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/dialogs.h"
#include "platform/win32/utf.h"

namespace nalfor::platform {
namespace {

constexpr WORD kPromptId = 100;
constexpr WORD kTextId = 101;

// A dialog template in memory: DLGTEMPLATE and its items, each DWORD-aligned.
class Template {
 public:
  Template(const std::wstring& title, short width, short height) {
    DLGTEMPLATE header{};
    header.style = DS_SETFONT | DS_MODALFRAME | DS_CENTER | WS_POPUP | WS_CAPTION | WS_SYSMENU;
    header.cx = width;
    header.cy = height;
    append(&header, sizeof header);
    word(0);  // no menu
    word(0);  // the standard dialog class
    text(title);
    word(9);  // point size of the font
    text(L"Segoe UI");
  }

  void item(WORD class_atom, WORD id, DWORD style, short x, short y, short cx, short cy, const std::wstring& label) {
    align();
    DLGITEMTEMPLATE item{};
    item.style = style | WS_CHILD | WS_VISIBLE;
    item.x = x;
    item.y = y;
    item.cx = cx;
    item.cy = cy;
    item.id = id;
    append(&item, sizeof item);
    word(0xFFFF);
    word(class_atom);
    text(label);
    word(0);  // no creation data
    auto* header = reinterpret_cast<DLGTEMPLATE*>(bytes_.data());
    ++header->cdit;
  }

  const DLGTEMPLATE* get() const { return reinterpret_cast<const DLGTEMPLATE*>(bytes_.data()); }

 private:
  void append(const void* data, std::size_t size) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    bytes_.insert(bytes_.end(), p, p + size);
  }
  void word(WORD value) { append(&value, sizeof value); }
  void text(const std::wstring& value) { append(value.c_str(), (value.size() + 1) * sizeof(wchar_t)); }
  void align() {
    while (bytes_.size() % 4 != 0) bytes_.push_back(0);
  }
  // The allocation starts suitably aligned for the header.
  std::vector<std::uint8_t> bytes_;
};

constexpr WORD kButton = 0x0080;
constexpr WORD kEdit = 0x0081;
constexpr WORD kStatic = 0x0082;

std::wstring to_edit_lines(const std::string& text) {
  std::wstring wide = win32::widen(text), out;
  for (wchar_t c : wide) {
    if (c == L'\n') out += L'\r';
    out += c;
  }
  return out;
}

std::string from_edit_lines(const std::wstring& wide) {
  std::wstring out;
  for (wchar_t c : wide) {
    if (c != L'\r') out += c;
  }
  return win32::narrow(out);
}

// One open dialog: what it shows, its window once it has one, its thread.
struct Running {
  TextDialog dialog;
  std::function<void(std::string)> save;
  std::mutex mutex;
  HWND window = nullptr;
  bool closing = false;
  std::thread thread;
};

INT_PTR CALLBACK text_dialog_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  auto* running = reinterpret_cast<Running*>(GetWindowLongPtrW(window, DWLP_USER));
  switch (message) {
    case WM_INITDIALOG: {
      running = reinterpret_cast<Running*>(lparam);
      SetWindowLongPtrW(window, DWLP_USER, reinterpret_cast<LONG_PTR>(running));
      SetDlgItemTextW(window, kTextId, to_edit_lines(running->dialog.text).c_str());
      bool close_now = false;
      {
        std::lock_guard lock(running->mutex);
        running->window = window;
        close_now = running->closing;
      }
      if (close_now) EndDialog(window, IDCANCEL);
      // A tray program's window doesn't come forward by itself.
      SetForegroundWindow(window);
      SetFocus(GetDlgItem(window, kTextId));
      return FALSE;  // the focus is set
    }
    case WM_COMMAND:
      if (LOWORD(wparam) == IDOK) {
        HWND edit = GetDlgItem(window, kTextId);
        std::wstring text(static_cast<std::size_t>(GetWindowTextLengthW(edit)) + 1, L'\0');
        text.resize(static_cast<std::size_t>(GetWindowTextW(edit, text.data(), static_cast<int>(text.size()))));
        if (running && running->save) running->save(from_edit_lines(text));
        EndDialog(window, IDOK);
        return TRUE;
      }
      if (LOWORD(wparam) == IDCANCEL) {
        EndDialog(window, IDCANCEL);
        return TRUE;
      }
      return FALSE;
    default:
      return FALSE;
  }
}

class Win32Dialogs : public Dialogs {
 public:
  ~Win32Dialogs() override { close_all(); }

  void edit_text(TextDialog dialog, std::function<void(std::string)> save) override {
    std::lock_guard lock(mutex_);
    reap();
    for (auto& running : running_) {
      if (running->dialog.title != dialog.title) continue;
      std::lock_guard window_lock(running->mutex);
      if (running->window) SetForegroundWindow(running->window);
      return;
    }
    auto running = std::make_unique<Running>();
    running->dialog = std::move(dialog);
    running->save = std::move(save);
    Running* raw = running.get();
    running->thread = std::thread([raw] {
      Template form(win32::widen(raw->dialog.title), 280, 150);
      form.item(kStatic, kPromptId, SS_LEFT, 7, 7, 266, 20, win32::widen(raw->dialog.prompt));
      form.item(kEdit, kTextId,
                WS_BORDER | WS_TABSTOP | WS_VSCROLL | ES_MULTILINE | ES_AUTOVSCROLL | ES_WANTRETURN, 7, 30, 266,
                92, L"");
      form.item(kButton, IDOK, BS_DEFPUSHBUTTON | WS_TABSTOP, 169, 129, 50, 14, L"&Save");
      form.item(kButton, IDCANCEL, BS_PUSHBUTTON | WS_TABSTOP, 223, 129, 50, 14, L"Cancel");
      DialogBoxIndirectParamW(GetModuleHandleW(nullptr), form.get(), nullptr, text_dialog_proc,
                              reinterpret_cast<LPARAM>(raw));
      std::lock_guard lock(raw->mutex);
      raw->window = nullptr;
      raw->closing = true;
    });
    running_.push_back(std::move(running));
  }

  void close_all() override {
    std::list<std::unique_ptr<Running>> closing;
    {
      std::lock_guard lock(mutex_);
      closing.swap(running_);
    }
    for (auto& running : closing) {
      std::lock_guard lock(running->mutex);
      running->closing = true;
      if (running->window) PostMessageW(running->window, WM_COMMAND, IDCANCEL, 0);
    }
    for (auto& running : closing) {
      if (running->thread.joinable()) running->thread.join();
    }
  }

 private:
  // Joins the threads of dialogs that have closed.
  void reap() {
    for (auto it = running_.begin(); it != running_.end();) {
      bool ended = false;
      {
        std::lock_guard lock((*it)->mutex);
        ended = (*it)->closing && !(*it)->window;
      }
      if (ended) {
        (*it)->thread.join();
        it = running_.erase(it);
      } else {
        ++it;
      }
    }
  }

  std::mutex mutex_;
  std::list<std::unique_ptr<Running>> running_;
};

}  // namespace

std::shared_ptr<Dialogs> make_system_dialogs() { return std::make_shared<Win32Dialogs>(); }

}  // namespace nalfor::platform
