// The dialogs as Win32 dialog boxes built from in-memory templates, each run
// by DialogBoxIndirectParamW on a thread of its own. The shortcut dialog uses
// the system's hotkey control (HOTKEY_CLASS).
#include <windows.h>
#include <commctrl.h>

#include <algorithm>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/dialogs.h"
#include "platform/win32/utf.h"

namespace nalfor::platform {
namespace {

// These ids stay clear of IDOK (1) and IDCANCEL (2), which the buttons use.
constexpr WORD kPromptId = 100;
constexpr WORD kTextId = 101;  // the dialog's entry control
constexpr WORD kReasonId = 102;

// A dialog template in memory: DLGTEMPLATE and its items, each DWORD-aligned.
class Template {
 public:
  // The order is fixed by the template format: header, menu, class, title, then the font, which is
  // read because of DS_SETFONT. The item count starts at 0 and grows with each item.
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

  // For a predefined control class: 0xFFFF says that an atom follows where the other overload
  // writes a class name.
  void item(WORD class_atom, WORD id, DWORD style, short x, short y, short cx, short cy, const std::wstring& label) {
    begin_item(id, style, x, y, cx, cy);
    word(0xFFFF);
    word(class_atom);
    end_item(label);
  }

  void item(const wchar_t* class_name, WORD id, DWORD style, short x, short y, short cx, short cy,
            const std::wstring& label) {
    begin_item(id, style, x, y, cx, cy);
    text(class_name);
    end_item(label);
  }

  // Points into bytes_, so adding another item can invalidate it. Call it once the form is
  // complete.
  const DLGTEMPLATE* get() const { return reinterpret_cast<const DLGTEMPLATE*>(bytes_.data()); }

 private:
  void begin_item(WORD id, DWORD style, short x, short y, short cx, short cy) {
    // Padding goes before the item, not after it. With a three-letter title the first part takes
    // 18 + 4 + 8 + 2 + 18 = 50 bytes, so two zero bytes bring the first item to offset 52.
    align();
    DLGITEMTEMPLATE item{};
    item.style = style | WS_CHILD | WS_VISIBLE;
    item.x = x;
    item.y = y;
    item.cx = cx;
    item.cy = cy;
    item.id = id;
    append(&item, sizeof item);
  }
  void end_item(const std::wstring& label) {
    text(label);
    word(0);  // no creation data
    // Looked up afresh for each item, after the appends, since growing bytes_ may have moved the
    // header.
    auto* header = reinterpret_cast<DLGTEMPLATE*>(bytes_.data());
    ++header->cdit;
  }
  void append(const void* data, std::size_t size) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    bytes_.insert(bytes_.end(), p, p + size);
  }
  void word(WORD value) { append(&value, sizeof value); }
  void text(std::wstring_view value) {
    append(value.data(), value.size() * sizeof(wchar_t));
    word(0);
  }
  void align() {
    while (bytes_.size() % 4 != 0) bytes_.push_back(0);
  }
  // The allocation starts suitably aligned for the header.
  std::vector<std::uint8_t> bytes_;
};

constexpr WORD kButton = 0x0080;
constexpr WORD kEdit = 0x0081;
constexpr WORD kStatic = 0x0082;

// Edit controls break lines at CR LF, so "a\nb" becomes "a\r\nb". from_edit_lines takes the CRs
// out again.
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

// One open dialog: its caption, its window once it has one, its thread.
struct Running {
  std::string title;
  std::mutex mutex;
  HWND window = nullptr;
  bool closing = false;  // set once it ends, or when it is to close
  std::thread thread;
};

// The first steps of every dialog: its window noted (or closed at once when
// close_all came first), brought forward (a tray program's window doesn't come
// forward by itself), the focus on `focus`.
void opened(Running& running, HWND window, int focus) {
  // Noting the window and reading closing under one lock leaves no gap for close_all: it either
  // finds the window and posts to it, or has set closing in time to be seen here.
  bool close_now = false;
  {
    std::lock_guard lock(running.mutex);
    running.window = window;
    close_now = running.closing;
  }
  if (close_now) EndDialog(window, IDCANCEL);
  SetForegroundWindow(window);
  SetFocus(GetDlgItem(window, focus));
}

template <class State>
State* state_of(HWND window, UINT message, LPARAM lparam) {
  // WM_INITDIALOG brings the pointer given to DialogBoxIndirectParamW, and later messages read it
  // back from the window. Messages that arrive earlier, such as WM_SETFONT, get null, so the
  // dialog procedures must not use the state for them.
  if (message == WM_INITDIALOG) SetWindowLongPtrW(window, DWLP_USER, lparam);
  return reinterpret_cast<State*>(GetWindowLongPtrW(window, DWLP_USER));
}

std::wstring window_text(HWND window) {
  // One more than the length, for the terminator that GetWindowTextW writes; the resize then cuts
  // the string to the characters really copied.
  std::wstring text(static_cast<std::size_t>(GetWindowTextLengthW(window)) + 1, L'\0');
  text.resize(static_cast<std::size_t>(GetWindowTextW(window, text.data(), static_cast<int>(text.size()))));
  return text;
}

// Held by the closure that runs the dialog, so it outlives the window that points to it. running
// is filled in on the dialog's thread.
struct TextState {
  Running* running;
  TextDialog dialog;
  std::function<void(std::string)> save;
};

INT_PTR CALLBACK text_dialog_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  TextState* state = state_of<TextState>(window, message, lparam);
  switch (message) {
    case WM_INITDIALOG:
      SetDlgItemTextW(window, kTextId, to_edit_lines(state->dialog.text).c_str());
      opened(*state->running, window, kTextId);
      return FALSE;  // the focus is set
    case WM_COMMAND:
      if (LOWORD(wparam) == IDOK) {
        // Runs on the dialog's own thread while the window is still open, so a slow save holds the
        // dialog up. Cancelling never gets here.
        if (state->save) state->save(from_edit_lines(window_text(GetDlgItem(window, kTextId))));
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

struct ShortcutState {
  Running* running;
  ShortcutDialog dialog;
  std::function<std::optional<std::string>(Chord)> apply;
};

// The hotkey control's word: the virtual key, then its HOTKEYF_* flags. Chord
// keys use the virtual-key numbering.
WPARAM to_control(const Chord& chord) {
  BYTE flags = 0;
  if (has(chord.modifiers, Modifiers::shift)) flags |= HOTKEYF_SHIFT;
  if (has(chord.modifiers, Modifiers::ctrl)) flags |= HOTKEYF_CONTROL;
  if (has(chord.modifiers, Modifiers::alt)) flags |= HOTKEYF_ALT;
  // Ctrl+Alt+K has key 0x4B and flags 0x02 | 0x04, which makes the word 0x064B; from_control takes
  // it apart the same way.
  return MAKEWORD(static_cast<BYTE>(chord.key), flags);
}

Chord from_control(LRESULT value) {
  const BYTE flags = HIBYTE(LOWORD(value));
  Chord chord;
  chord.key = LOBYTE(LOWORD(value));
  if (flags & HOTKEYF_SHIFT) chord.modifiers |= Modifiers::shift;
  if (flags & HOTKEYF_CONTROL) chord.modifiers |= Modifiers::ctrl;
  if (flags & HOTKEYF_ALT) chord.modifiers |= Modifiers::alt;
  return chord;
}

INT_PTR CALLBACK shortcut_dialog_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  ShortcutState* state = state_of<ShortcutState>(window, message, lparam);
  switch (message) {
    case WM_INITDIALOG:
      // A key alone would be typed everywhere: plain keys become Alt+key.
      SendDlgItemMessageW(window, kTextId, HKM_SETRULES, HKCOMB_NONE | HKCOMB_S, HOTKEYF_ALT);
      SendDlgItemMessageW(window, kTextId, HKM_SETHOTKEY, to_control(state->dialog.chord), 0);
      opened(*state->running, window, kTextId);
      return FALSE;
    case WM_COMMAND:
      if (LOWORD(wparam) == IDOK) {
        const Chord chord = from_control(SendDlgItemMessageW(window, kTextId, HKM_GETHOTKEY, 0, 0));
        // A reason means refusal: it is shown and the dialog stays open for another try. An absent
        // reason closes it. The key is tested first, so apply never gets a chord without one, and
        // without an apply function any chord with a key is accepted.
        std::optional<std::string> reason =
            chord.key == 0 ? std::optional<std::string>("Press the keys of the new shortcut first.")
                           : (state->apply ? state->apply(chord) : std::nullopt);
        if (!reason) {
          EndDialog(window, IDOK);
        } else {
          SetDlgItemTextW(window, kReasonId, win32::widen(*reason).c_str());
          SetFocus(GetDlgItem(window, kTextId));
        }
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

// Owns a Running for each dialog, whose thread holds only a raw pointer to it, so the thread must
// be joined before the Running goes. Where both locks are held, mutex_ is taken before a dialog's
// own mutex.
class Win32Dialogs : public Dialogs {
 public:
  // Blocks until the dialogs' threads have ended, including a save or apply call under way.
  ~Win32Dialogs() override { close_all(); }

  void edit_text(TextDialog dialog, std::function<void(std::string)> save) override {
    // Shared because std::function needs a closure that can be copied; copies then still refer to
    // one state.
    auto state = std::make_shared<TextState>(TextState{nullptr, std::move(dialog), std::move(save)});
    open(state->dialog.title, [state](Running& running) {
      state->running = &running;
      Template form(win32::widen(state->dialog.title), 280, 150);
      form.item(kStatic, kPromptId, SS_LEFT, 7, 7, 266, 20, win32::widen(state->dialog.prompt));
      // ES_WANTRETURN lets Enter start a new line instead of pressing the default button.
      form.item(kEdit, kTextId, WS_BORDER | WS_TABSTOP | WS_VSCROLL | ES_MULTILINE | ES_AUTOVSCROLL | ES_WANTRETURN, 7,
                30, 266, 92, L"");
      form.item(kButton, IDOK, BS_DEFPUSHBUTTON | WS_TABSTOP, 169, 129, 50, 14, L"&Save");
      form.item(kButton, IDCANCEL, BS_PUSHBUTTON | WS_TABSTOP, 223, 129, 50, 14, L"Cancel");
      // Returns only after the dialog has ended, so the window can use the state by raw pointer.
      DialogBoxIndirectParamW(GetModuleHandleW(nullptr), form.get(), nullptr, text_dialog_proc,
                              reinterpret_cast<LPARAM>(state.get()));
    });
  }

  void capture_shortcut(ShortcutDialog dialog, std::function<std::optional<std::string>(Chord)> apply) override {
    auto state = std::make_shared<ShortcutState>(ShortcutState{nullptr, std::move(dialog), std::move(apply)});
    open(state->dialog.title, [state](Running& running) {
      state->running = &running;
      // The hotkey class must be registered before the dialog is created, or its control, and with
      // it the dialog, cannot be made.
      INITCOMMONCONTROLSEX controls{sizeof controls, ICC_HOTKEY_CLASS};
      InitCommonControlsEx(&controls);
      Template form(win32::widen(state->dialog.title), 220, 96);
      form.item(kStatic, kPromptId, SS_LEFT, 7, 7, 206, 20, win32::widen(state->dialog.prompt));
      form.item(HOTKEY_CLASSW, kTextId, WS_BORDER | WS_TABSTOP, 7, 30, 206, 14, L"");
      form.item(kStatic, kReasonId, SS_LEFT, 7, 50, 206, 20, L"");
      form.item(kButton, IDOK, BS_DEFPUSHBUTTON | WS_TABSTOP, 109, 75, 50, 14, L"&Save");
      form.item(kButton, IDCANCEL, BS_PUSHBUTTON | WS_TABSTOP, 163, 75, 50, 14, L"Cancel");
      DialogBoxIndirectParamW(GetModuleHandleW(nullptr), form.get(), nullptr, shortcut_dialog_proc,
                              reinterpret_cast<LPARAM>(state.get()));
    });
  }

  void close_all() override {
    // The list is emptied under mutex_ but joined without it: a save or apply callback that opens
    // another dialog needs that lock, and would otherwise wait for this thread while this thread
    // waits for it.
    std::list<std::unique_ptr<Running>> closing;
    {
      std::lock_guard lock(mutex_);
      closing.swap(running_);
    }
    for (auto& running : closing) {
      std::lock_guard lock(running->mutex);
      running->closing = true;
      // Takes the same path as the Cancel button, so unsaved input is dropped. Posting doesn't
      // wait for the dialog's thread, which may itself need the mutex held here.
      if (running->window) PostMessageW(running->window, WM_COMMAND, IDCANCEL, 0);
    }
    for (auto& running : closing) {
      if (running->thread.joinable()) running->thread.join();
    }
  }

 private:
  // Runs `show` on a thread of its own, unless a dialog with this caption is
  // open: that one comes forward instead.
  void open(const std::string& title, std::function<void(Running&)> show) {
    std::lock_guard lock(mutex_);
    // Ended dialogs go first, or one with the same caption would pass for an open one and block
    // the new one.
    reap();
    for (auto& running : running_) {
      if (running->title != title) continue;
      std::lock_guard window_lock(running->mutex);
      // A dialog still without a window needs no help: opened brings it forward.
      if (running->window) SetForegroundWindow(running->window);
      return;
    }
    auto running = std::make_unique<Running>();
    running->title = title;
    Running* raw = running.get();
    // The thread leaves its window null and closing true as its last step, which is what reap
    // looks for. mutex_ is held until the Running is in the list, so no other caller finds it
    // without its thread.
    running->thread = std::thread([raw, show = std::move(show)] {
      show(*raw);
      std::lock_guard lock(raw->mutex);
      raw->window = nullptr;
      raw->closing = true;
    });
    running_.push_back(std::move(running));
  }

  // Joins the threads of dialogs that have ended.
  void reap() {
    for (auto it = running_.begin(); it != running_.end();) {
      bool ended = false;
      {
        std::lock_guard lock((*it)->mutex);
        // Both are needed: a dialog that is just starting has no window yet either, and joining it
        // would block until the user closes it.
        ended = (*it)->closing && !(*it)->window;
      }
      if (ended) {
        (*it)->thread.join();
        // Destroys the Running, which is allowed only now that its thread is joined.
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
