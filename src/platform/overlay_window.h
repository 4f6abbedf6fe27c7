#pragma once
// A small always-on-top card drawn from a retained list of canvas items: a
// borderless top-level window that never takes the keyboard focus or the mouse.
// Windows: a layered, click-through tool window painted with GDI. Elsewhere: the
// stand-in, which records the items (standin/overlay_window_standin.h).
// Every member is called on the GUI thread.
#include <memory>
#include <optional>
#include <string>

namespace nalfor::platform {

class EventLoop;

// (left, top) to (right, bottom) in the window's coordinates, 96-DPI pixels.
struct CanvasRect {
  double left = 0;
  double top = 0;
  double right = 0;
  double bottom = 0;
  bool operator==(const CanvasRect&) const = default;
};

struct CanvasFont {
  std::string family;
  int points = 0;
  bool bold = false;
  bool operator==(const CanvasFont&) const = default;
};

// Colours are "#rrggbb"; an empty colour means none (no fill, no outline).
class Canvas {
 public:
  using ItemId = int;
  virtual ~Canvas() = default;

  virtual ItemId add_rectangle(const CanvasRect& box, const std::string& fill, const std::string& outline = {},
                               int outline_width = 0) = 0;
  virtual ItemId add_oval(const CanvasRect& box, const std::string& fill, const std::string& outline = {},
                          int outline_width = 0) = 0;
  // Text whose left-middle point is at (x, y).
  virtual ItemId add_text(double x, double y, const std::string& text, const std::string& colour,
                          const CanvasFont& font) = 0;

  virtual void move(ItemId item, const CanvasRect& box) = 0;
  virtual void set_fill(ItemId item, const std::string& colour) = 0;
  virtual void set_text(ItemId item, const std::string& text) = 0;
};

class OverlayWindow {
 public:
  virtual ~OverlayWindow() = default;

  virtual Canvas& canvas() = 0;

  // Width of the (primary) screen in the units of place(), or nothing when unknown.
  virtual std::optional<int> screen_width() const = 0;
  virtual void place(int x, int y, int width, int height) = 0;
  // Window opacity, 0..1; false when the system refuses it (the card stays opaque).
  virtual bool set_opacity(double alpha) = 0;

  // The native window (HWND on Windows) that the no-activate calls below work
  // on, or nullptr when there is none.
  virtual void* native_handle() const = 0;
  // Adds the top-most, tool-window, no-activate, layered and click-through styles.
  // Returns the system's error text when that fails.
  virtual std::optional<std::string> apply_no_activate_styles() = 0;
  // Shows without activating and raises to the top of the top-most band.
  virtual void show_no_activate() = 0;
  // The toolkit's ordinary show, for when there is no native handle.
  virtual void show() = 0;
  virtual void hide() = 0;
};

struct OverlayOptions {
  std::string title;
  int width = 0;
  int height = 0;
  std::string background;  // "#rrggbb"
};

// A hidden overlay owned by the loop's root window.
std::unique_ptr<OverlayWindow> make_system_overlay_window(EventLoop& root, const OverlayOptions& options);

// Declares the process aware of per-monitor DPI, so that windows are drawn at
// the monitor's resolution instead of being stretched. Call before any window
// exists. Does nothing where there is no such notion.
void declare_dpi_awareness();

}  // namespace nalfor::platform
