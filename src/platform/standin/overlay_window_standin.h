#pragma once
// The overlay without a screen: it keeps the canvas items and the window's
// state where tests can read them.
#include <optional>
#include <string>
#include <vector>

#include "platform/overlay_window.h"

namespace nalfor::platform {

struct CanvasItem {
  enum class Kind { Rectangle, Oval, Text };
  Kind kind = Kind::Rectangle;
  CanvasRect box;    // for text: the anchor point in left/top
  std::string fill;  // for text: its colour
  std::string outline;
  int outline_width = 0;
  std::string text;
  CanvasFont font;
};

class RecordingCanvas : public Canvas {
 public:
  ItemId add_rectangle(const CanvasRect& box, const std::string& fill, const std::string& outline,
                       int outline_width) override;
  ItemId add_oval(const CanvasRect& box, const std::string& fill, const std::string& outline,
                  int outline_width) override;
  ItemId add_text(double x, double y, const std::string& text, const std::string& colour,
                  const CanvasFont& font) override;
  void move(ItemId item, const CanvasRect& box) override;
  void set_fill(ItemId item, const std::string& colour) override;
  void set_text(ItemId item, const std::string& text) override;

  // In creation (painting) order; an ItemId is the index here.
  const std::vector<CanvasItem>& items() const { return items_; }
  const CanvasItem& item(ItemId id) const { return items_.at(static_cast<std::size_t>(id)); }

 private:
  CanvasItem& at(ItemId id);
  std::vector<CanvasItem> items_;
};

class OverlayWindowStandin : public OverlayWindow {
 public:
  explicit OverlayWindowStandin(OverlayOptions options = {});

  Canvas& canvas() override { return canvas_; }
  std::optional<int> screen_width() const override { return screen_width_; }
  void place(int x, int y, int width, int height) override;
  bool set_opacity(double alpha) override;
  void* native_handle() const override { return native_handle_ ? const_cast<OverlayWindowStandin*>(this) : nullptr; }
  std::optional<std::string> apply_no_activate_styles() override;
  void show_no_activate() override;
  void show() override;
  void hide() override;

  // What tests set up.
  std::optional<int> screen_width_ = 1920;
  bool native_handle_ = true;
  bool refuse_opacity_ = false;
  std::optional<std::string> style_error_;

  // What tests read.
  const RecordingCanvas& recorded() const { return canvas_; }
  OverlayOptions options;
  bool visible = false;
  int x = 0, y = 0, width = 0, height = 0;
  int place_count = 0;
  double opacity = 1.0;
  bool styles_applied = false;
  int no_activate_shows = 0;
  int plain_shows = 0;
  int hides = 0;

 private:
  RecordingCanvas canvas_;
};

}  // namespace nalfor::platform
