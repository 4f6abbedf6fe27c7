/*
 * Keeps an overlay in memory: drawing calls append to a vector of items, and window calls store
 * their arguments or bump counters. An item's id is its index in that vector, and since nothing
 * erases items, an id stays valid for as long as the canvas lives. Changes to an item go through
 * the checked lookup at().
 */
#include "platform/standin/overlay_window_standin.h"

#include <stdexcept>
#include <utility>

namespace nalfor::platform {

Canvas::ItemId RecordingCanvas::add_rectangle(const CanvasRect& box, const std::string& fill,
                                              const std::string& outline, int outline_width) {
  items_.push_back({CanvasItem::Kind::Rectangle, box, fill, outline, outline_width, {}, {}});
  return static_cast<ItemId>(items_.size() - 1);
}

Canvas::ItemId RecordingCanvas::add_oval(const CanvasRect& box, const std::string& fill, const std::string& outline,
                                         int outline_width) {
  items_.push_back({CanvasItem::Kind::Oval, box, fill, outline, outline_width, {}, {}});
  return static_cast<ItemId>(items_.size() - 1);
}

Canvas::ItemId RecordingCanvas::add_text(double x, double y, const std::string& text, const std::string& colour,
                                         const CanvasFont& font) {
  // Text has no extent here, so the anchor fills both corners: x 10, y 20 gives the box {10, 20,
  // 10, 20}. The colour goes into fill, which lets set_fill recolour text as well as shapes.
  items_.push_back({CanvasItem::Kind::Text, {x, y, x, y}, colour, {}, 0, text, font});
  return static_cast<ItemId>(items_.size() - 1);
}

CanvasItem& RecordingCanvas::at(ItemId id) {
  // With 3 items, ids 0 to 2 pass, while -1 and 3 throw.
  if (id < 0 || static_cast<std::size_t>(id) >= items_.size()) {
    throw std::out_of_range("no such canvas item");
  }
  return items_[static_cast<std::size_t>(id)];
}

void RecordingCanvas::move(ItemId item, const CanvasRect& box) { at(item).box = box; }
void RecordingCanvas::set_fill(ItemId item, const std::string& colour) { at(item).fill = colour; }
void RecordingCanvas::set_text(ItemId item, const std::string& text) { at(item).text = text; }

OverlayWindowStandin::OverlayWindowStandin(OverlayOptions opts) : options(std::move(opts)) {}

void OverlayWindowStandin::place(int new_x, int new_y, int new_width, int new_height) {
  x = new_x;
  y = new_y;
  width = new_width;
  height = new_height;
  ++place_count;
}

bool OverlayWindowStandin::set_opacity(double alpha) {
  // A refusal leaves opacity at the last accepted value.
  if (refuse_opacity_) return false;
  opacity = alpha;
  return true;
}

std::optional<std::string> OverlayWindowStandin::apply_no_activate_styles() {
  // The error stays set, so later calls return it too, and styles_applied is left alone.
  if (style_error_) return style_error_;
  styles_applied = true;
  return std::nullopt;
}

// Both ways to show set the same flag but count separately, so a test can tell which one was used.
void OverlayWindowStandin::show_no_activate() {
  visible = true;
  ++no_activate_shows;
}

void OverlayWindowStandin::show() {
  visible = true;
  ++plain_shows;
}

void OverlayWindowStandin::hide() {
  visible = false;
  ++hides;
}

}  // namespace nalfor::platform
