// The overlay as a layered, top-most, click-through tool window painted with GDI.
#include <windows.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>
#include <string>

#include "platform/event_loop.h"
#include "platform/overlay_window.h"
#include "platform/standin/overlay_window_standin.h"
#include "platform/win32/shell_common.h"
#include "platform/win32/utf.h"

namespace nalfor::platform {
namespace {

constexpr wchar_t CLASS_NAME[] = L"NalforOverlay";
// Layered plus transparent lets mouse input fall through to whatever lies beneath, and the
// no-activate style keeps a click from taking the focus. The same set is used at creation and
// again in apply_no_activate_styles.
constexpr LONG_PTR OVERLAY_EX_STYLES =
    WS_EX_TOPMOST | WS_EX_TOOLWINDOW | WS_EX_NOACTIVATE | WS_EX_LAYERED | WS_EX_TRANSPARENT;

class Win32Overlay;

// The retained items, repainted whenever one changes.
class InvalidatingCanvas : public RecordingCanvas {
 public:
  explicit InvalidatingCanvas(Win32Overlay& owner) : owner_(owner) {}
  ItemId add_rectangle(const CanvasRect& box, const std::string& fill, const std::string& outline,
                       int outline_width) override {
    const ItemId id = RecordingCanvas::add_rectangle(box, fill, outline, outline_width);
    changed();
    return id;
  }
  ItemId add_oval(const CanvasRect& box, const std::string& fill, const std::string& outline,
                  int outline_width) override {
    const ItemId id = RecordingCanvas::add_oval(box, fill, outline, outline_width);
    changed();
    return id;
  }
  ItemId add_text(double x, double y, const std::string& text, const std::string& colour,
                  const CanvasFont& font) override {
    const ItemId id = RecordingCanvas::add_text(x, y, text, colour, font);
    changed();
    return id;
  }
  void move(ItemId item, const CanvasRect& box) override {
    RecordingCanvas::move(item, box);
    changed();
  }
  void set_fill(ItemId item, const std::string& colour) override {
    RecordingCanvas::set_fill(item, colour);
    changed();
  }
  void set_text(ItemId item, const std::string& text) override {
    RecordingCanvas::set_text(item, text);
    changed();
  }

 private:
  // Defined below Win32Overlay, because it calls invalidate() and needs the complete class.
  void changed();
  Win32Overlay& owner_;
};

// Owns one GDI object and deletes it at the end of the scope. GDI won't delete an object that is
// still selected into a device context, so users select the previous object back before this
// destructor runs.
struct GdiObject {
  HGDIOBJ handle = nullptr;
  explicit GdiObject(HGDIOBJ h) : handle(h) {}
  ~GdiObject() {
    if (handle != nullptr) DeleteObject(handle);
  }
  GdiObject(const GdiObject&) = delete;
  GdiObject& operator=(const GdiObject&) = delete;
};

class Win32Overlay : public OverlayWindow {
 public:
  // The canvas only stores the reference to this object here. The window comes later, in the body,
  // and if its creation fails hwnd_ stays null and the other methods turn into no-ops or report
  // failure.
  Win32Overlay(EventLoop& root, const OverlayOptions& options) : options_(options), canvas_(*this) {
    register_class();
    // There is no window to ask yet, so this is the screen's scale; place() later uses the
    // window's own.
    const double scale = win32::dpi_scale();
    hwnd_ = CreateWindowExW(static_cast<DWORD>(OVERLAY_EX_STYLES), CLASS_NAME, win32::widen(options.title).c_str(),
                            WS_POPUP, 0, 0, scaled(options.width, scale), scaled(options.height, scale),
                            static_cast<HWND>(root.native_root()), nullptr, GetModuleHandleW(nullptr), this);
    // Until the opacity is set, a layered window shows nothing at all.
    if (hwnd_ != nullptr) SetLayeredWindowAttributes(hwnd_, 0, 255, LWA_ALPHA);
  }
  ~Win32Overlay() override {
    // If the owner window went first, WM_NCDESTROY has already cleared hwnd_, so the window isn't
    // destroyed twice.
    if (hwnd_ != nullptr) DestroyWindow(hwnd_);
  }

  Canvas& canvas() override { return canvas_; }

  // Converts the primary screen's pixels back into the 96-DPI units that place() takes: 1920
  // pixels at a scale of 1.5 give 1280.
  std::optional<int> screen_width() const override {
    const int pixels = GetSystemMetrics(SM_CXSCREEN);
    if (pixels <= 0) return std::nullopt;
    return static_cast<int>(std::lround(pixels / scale()));
  }

  // Takes 96-DPI units and scales each value to pixels, so x = 100 at a scale of 1.25 becomes 125.
  // The flags leave the stacking order and the activation as they are.
  void place(int x, int y, int width, int height) override {
    if (hwnd_ == nullptr) return;
    const double s = scale();
    SetWindowPos(hwnd_, nullptr, scaled(x, s), scaled(y, s), scaled(width, s), scaled(height, s),
                 SWP_NOZORDER | SWP_NOACTIVATE | SWP_NOOWNERZORDER);
  }

  bool set_opacity(double alpha) override {
    if (hwnd_ == nullptr) return false;
    // Clamped first, so the rounded product always fits a BYTE: 0.5 gives 127.5 and rounds to 128,
    // while 1.7 gives 255.
    const auto value = static_cast<BYTE>(std::lround(std::clamp(alpha, 0.0, 1.0) * 255));
    if (!SetLayeredWindowAttributes(hwnd_, 0, value, LWA_ALPHA)) return false;
    // Remembered only after the system accepted it, so apply_no_activate_styles restores an
    // opacity that was really in effect.
    alpha_ = value;
    return true;
  }

  void* native_handle() const override { return hwnd_; }

  // Adds the overlay styles to those already present and returns an error text, or nullopt on
  // success.
  std::optional<std::string> apply_no_activate_styles() override {
    if (hwnd_ == nullptr) return "no window";
    // Zero is both a valid style value and the failure result. Clearing the last error first lets
    // the check below tell the two apart; the write further down does the same.
    SetLastError(0);
    const LONG_PTR style = GetWindowLongPtrW(hwnd_, GWL_EXSTYLE);
    if (style == 0 && GetLastError() != 0) return win32::system_error_text(GetLastError());
    SetLastError(0);
    if (SetWindowLongPtrW(hwnd_, GWL_EXSTYLE, style | OVERLAY_EX_STYLES) == 0 && GetLastError() != 0) {
      return win32::system_error_text(GetLastError());
    }
    // Sets the opacity again after the style change, since a layered window without its attributes
    // shows nothing.
    SetLayeredWindowAttributes(hwnd_, 0, alpha_, LWA_ALPHA);
    return std::nullopt;
  }

  void show_no_activate() override {
    if (hwnd_ == nullptr) return;
    // SW_SHOWNA shows the window without activating it, so the user's current window keeps the
    // keyboard focus.
    ShowWindow(hwnd_, SW_SHOWNA);
    // Moves the window to the front of the top-most group again. The zero position and size are
    // ignored because of the flags.
    SetWindowPos(hwnd_, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
    // Paints now instead of when the message loop next runs idle.
    UpdateWindow(hwnd_);
  }

  void show() override { show_no_activate(); }

  void hide() override {
    if (hwnd_ != nullptr) ShowWindow(hwnd_, SW_HIDE);
  }

  // Only marks the client area as dirty, so several canvas changes in a row are merged into one
  // WM_PAINT. Nothing needs erasing, as paint() covers the whole area.
  void invalidate() {
    if (hwnd_ != nullptr) InvalidateRect(hwnd_, nullptr, FALSE);
  }

 private:
  static int scaled(double value, double scale) { return static_cast<int>(std::lround(value * scale)); }
  double scale() const { return win32::dpi_scale(hwnd_); }

  static void register_class() {
    // A static local's initialiser runs once per process, so further overlays reuse the registered
    // class.
    static const bool registered = [] {
      WNDCLASSEXW wc{};
      wc.cbSize = sizeof wc;
      wc.lpfnWndProc = &Win32Overlay::window_proc;
      wc.hInstance = GetModuleHandleW(nullptr);
      wc.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
      wc.lpszClassName = CLASS_NAME;
      return RegisterClassExW(&wc) != 0;
    }();
    (void)registered;
  }

  static LRESULT CALLBACK window_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    // The constructor passes this as the creation parameter. Storing it here makes it available to
    // later messages; any that arrive earlier find a null self and get the default handling.
    if (message == WM_NCCREATE) {
      auto* create = reinterpret_cast<CREATESTRUCTW*>(lparam);
      SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    }
    auto* self = reinterpret_cast<Win32Overlay*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    switch (message) {
      case WM_MOUSEACTIVATE:
        return MA_NOACTIVATE;
      case WM_NCHITTEST:
        return HTTRANSPARENT;
      // Claims the background is already erased. Erasing it separately would flicker, and paint()
      // fills it anyway.
      case WM_ERASEBKGND:
        return 1;
      case WM_PAINT:
        if (self != nullptr) {
          PAINTSTRUCT ps;
          HDC dc = BeginPaint(hwnd, &ps);
          self->paint(dc);
          EndPaint(hwnd, &ps);
          return 0;
        }
        break;
      // Draws the same picture into a device context supplied by the sender, which arrives in
      // wparam. There is no BeginPaint here because no update region is involved.
      case WM_PRINTCLIENT:
        if (self != nullptr) {
          self->paint(reinterpret_cast<HDC>(wparam));
          return 0;
        }
        break;
      case WM_DPICHANGED:
        // The card is placed again before every show; just draw at the new size.
        if (self != nullptr) self->invalidate();
        return 0;
      case WM_NCDESTROY:
        // Destroyed with its owner, the root window: forget the handle.
        if (self != nullptr) self->hwnd_ = nullptr;
        // Messages that still arrive after this one find a null self instead of a pointer to the
        // overlay.
        SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
        break;
      default:
        break;
    }
    return DefWindowProcW(hwnd, message, wparam, lparam);
  }

  // Paints every item in creation order into an off-screen bitmap, then copies it.
  void paint(HDC target) {
    RECT client;
    GetClientRect(hwnd_, &client);
    const int width = client.right - client.left;
    const int height = client.bottom - client.top;
    if (width <= 0 || height <= 0) return;
    HDC dc = CreateCompatibleDC(target);
    if (dc == nullptr) return;
    GdiObject bitmap(CreateCompatibleBitmap(target, width, height));
    // The previous bitmap is kept so that it can be selected back before ours is deleted.
    HGDIOBJ old_bitmap = SelectObject(dc, bitmap.handle);
    {
      GdiObject background(CreateSolidBrush(win32::colour_ref(options_.background)));
      FillRect(dc, &client, static_cast<HBRUSH>(background.handle));
    }
    const double s = scale();
    for (const auto& item : canvas_.items()) draw(dc, item, s);
    BitBlt(target, 0, 0, width, height, dc, 0, 0, SRCCOPY);
    // Must come before the GdiObject destructor, which can't delete a bitmap that is still
    // selected.
    SelectObject(dc, old_bitmap);
    DeleteDC(dc);
  }

  // Fills first and outlines second, so the outline stays visible on top of the fill. An empty
  // colour string skips its part.
  static void draw(HDC dc, const CanvasItem& item, double s) {
    if (item.kind == CanvasItem::Kind::Text) {
      draw_text(dc, item, s);
      return;
    }
    // Each edge is scaled and rounded by itself, not as position plus size. Two boxes sharing an
    // edge therefore round it to the same pixel and leave no gap.
    RECT box{scaled(item.box.left, s), scaled(item.box.top, s), scaled(item.box.right, s), scaled(item.box.bottom, s)};
    if (box.right <= box.left || box.bottom <= box.top) return;
    if (!item.fill.empty()) {
      GdiObject brush(CreateSolidBrush(win32::colour_ref(item.fill)));
      if (item.kind == CanvasItem::Kind::Rectangle) {
        FillRect(dc, &box, static_cast<HBRUSH>(brush.handle));
      } else {
        HGDIOBJ old_brush = SelectObject(dc, brush.handle);
        HGDIOBJ old_pen = SelectObject(dc, GetStockObject(NULL_PEN));
        // A null pen leaves out the right and bottom edge.
        Ellipse(dc, box.left, box.top, box.right + 1, box.bottom + 1);
        SelectObject(dc, old_pen);
        SelectObject(dc, old_brush);
      }
    }
    if (!item.outline.empty() && item.outline_width > 0) {
      // However thin the scaled width, the outline is at least one pixel wide.
      GdiObject pen(CreatePen(PS_SOLID, std::max(1, scaled(item.outline_width, s)), win32::colour_ref(item.outline)));
      HGDIOBJ old_pen = SelectObject(dc, pen.handle);
      // Rectangle and Ellipse also fill with the selected brush; the null brush keeps them from
      // painting over the fill.
      HGDIOBJ old_brush = SelectObject(dc, GetStockObject(NULL_BRUSH));
      if (item.kind == CanvasItem::Kind::Rectangle) {
        Rectangle(dc, box.left, box.top, box.right, box.bottom);
      } else {
        Ellipse(dc, box.left, box.top, box.right, box.bottom);
      }
      SelectObject(dc, old_brush);
      SelectObject(dc, old_pen);
    }
  }

  static void draw_text(HDC dc, const CanvasItem& item, double s) {
    // A point is 1/72 inch, so 12 points at a scale of 1.5 are 12 * 96 * 1.5 / 72 = 24 pixels. The
    // negative sign asks GDI for the character height rather than the cell height.
    const int pixel_height = -static_cast<int>(std::lround(item.font.points * 96.0 * s / 72.0));
    GdiObject font(CreateFontW(pixel_height, 0, 0, 0, item.font.bold ? FW_BOLD : FW_NORMAL, FALSE, FALSE, FALSE,
                               DEFAULT_CHARSET, OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, CLEARTYPE_QUALITY,
                               DEFAULT_PITCH | FF_SWISS, win32::widen(item.font.family).c_str()));
    HGDIOBJ old_font = SelectObject(dc, font.handle);
    // Keeps what is already drawn visible between the glyphs instead of filling a box behind the
    // text.
    SetBkMode(dc, TRANSPARENT);
    SetTextColor(dc, win32::colour_ref(item.fill));
    const std::wstring text = win32::widen(item.text);
    // Starts at zero, so a failed measurement leaves the text unshifted rather than offset by a
    // random amount.
    SIZE size{0, 0};
    GetTextExtentPoint32W(dc, text.c_str(), static_cast<int>(text.size()), &size);
    // Anchored at its left-middle point.
    TextOutW(dc, scaled(item.box.left, s), scaled(item.box.top, s) - size.cy / 2, text.c_str(),
             static_cast<int>(text.size()));
    SelectObject(dc, old_font);
  }

  OverlayOptions options_;
  InvalidatingCanvas canvas_;
  HWND hwnd_ = nullptr;
  BYTE alpha_ = 255;
};

void InvalidatingCanvas::changed() { owner_.invalidate(); }

}  // namespace

std::unique_ptr<OverlayWindow> make_system_overlay_window(EventLoop& root, const OverlayOptions& options) {
  return std::make_unique<Win32Overlay>(root, options);
}

// Tries per-monitor awareness first and falls back to the older system-wide setting. It has to run
// before the process creates windows, since the awareness can't be changed freely afterwards.
void declare_dpi_awareness() {
  HMODULE user32 = GetModuleHandleW(L"user32.dll");
  using SetContextFn = BOOL(WINAPI*)(HANDLE);
  // Looked up at run time, so the program still starts on a Windows whose user32.dll lacks the
  // function.
  auto set_context =
      reinterpret_cast<SetContextFn>(reinterpret_cast<void*>(GetProcAddress(user32, "SetProcessDpiAwarenessContext")));
  // Per-monitor (v2): each monitor's own DPI, with the non-client parts scaled too.
  if (set_context != nullptr && set_context(reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-4)))) return;
  using SetAwareFn = BOOL(WINAPI*)();
  auto set_aware = reinterpret_cast<SetAwareFn>(reinterpret_cast<void*>(GetProcAddress(user32, "SetProcessDPIAware")));
  if (set_aware != nullptr) set_aware();
}

}  // namespace nalfor::platform
