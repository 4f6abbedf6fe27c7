/*
 * Animates a small overlay card on a timer of the event loop. Showing the card sets the mode and
 * starts one-shot ticks; each tick pushes a new level into a 29-value history, moves the bars to
 * match and schedules the next tick. While recording, the level comes from an atomic that another
 * thread may write, and while transcribing it comes from a sine wave. Hiding cancels the pending
 * tick, which ends the chain.
 */
#include "shell/waveform_window.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <utility>

#include "base/log.h"
#include "platform/environment.h"

namespace nalfor::shell {

namespace {

constexpr double MARGIN_TOP = 44;
constexpr double MARGIN_BOTTOM = 18;
constexpr double MARGIN_SIDE = 14;
constexpr double MIN_BAR_HEIGHT = 9;

// Each channel must be in 0..255: two hex digits apiece, "#" and the terminator fill the 8 bytes
// exactly.
std::string hex_colour(int r, int g, int b) {
  char text[8];
  std::snprintf(text, sizeof text, "#%02x%02x%02x", r, g, b);
  return text;
}

}  // namespace

WaveformWindow::WaveformWindow(platform::EventLoop& root)
    : WaveformWindow(root, platform::make_system_overlay_window(root, {"Nalfor", WINDOW_WIDTH, WINDOW_HEIGHT, BG})) {}

WaveformWindow::WaveformWindow(platform::EventLoop& root, std::unique_ptr<platform::OverlayWindow> window)
    : loop_(root), window_(std::move(window)) {
  debug_ = platform::get_env("NALFOR_DEBUG").value_or("") == "1";
  // Hidden from the start; a refused opacity just leaves the card opaque.
  window_->hide();
  window_->set_opacity(OPACITY);

  auto& canvas = window_->canvas();
  header_ = canvas.add_rectangle({0, 0, WINDOW_WIDTH, 18}, HEADER);
  frame_ = canvas.add_rectangle({1, 1, 558, 168}, "", BORDER, 2);
  dot_ = canvas.add_oval({13, 23, 27, 37}, RED);
  label_ = canvas.add_text(36, 30, "Recording...", TEXT, {"Segoe UI", 12, true});
  // Bars start as empty boxes and get their place at the first tick; their colour depends on the
  // index alone and stays fixed.
  for (int i = 0; i < NUM_BARS; ++i) {
    bars_[static_cast<std::size_t>(i)] =
        canvas.add_rectangle({0, 0, 0, 0}, rgb(static_cast<double>(i) / (NUM_BARS - 1)));
  }

  place_window();
  resolve_hwnd();
  apply_win32_styles();
}

// The pending callback holds a bare this, so it has to be cancelled before the members go.
WaveformWindow::~WaveformWindow() { stop_timer(); }

// Channels are truncated, not rounded: t = 1 gives 0.49 * 255 = 124.95, so 7c, and "#7c3df4" in
// all.
std::string WaveformWindow::rgb(double t) {
  int channel[3];
  for (std::size_t c = 0; c < 3; ++c) {
    const double value = PURPLE_START[c] + t * (PURPLE_END[c] - PURPLE_START[c]);
    channel[c] = static_cast<int>(value * 255);
  }
  return hex_colour(channel[0], channel[1], channel[2]);
}

std::string WaveformWindow::pulse_colour(double pulse) {
  return hex_colour(static_cast<int>(0.79 * pulse * 255), static_cast<int>(0.44 * pulse * 255),
                    static_cast<int>(0.99 * pulse * 255));
}

// A Gaussian weight shapes the bars, which grow from the vertical middle. At level 1, bar 0 lies
// two sigmas out, so its weight is 0.135 and its height 0.135 * 99.36, about 13.4. At level 0
// every bar keeps the minimum of 9.
platform::CanvasRect WaveformWindow::bar_box(int index, double level) {
  const double usable_width = WINDOW_WIDTH - 2 * MARGIN_SIDE;
  const double usable_height = WINDOW_HEIGHT - MARGIN_TOP - MARGIN_BOTTOM;
  const double cell = usable_width / NUM_BARS;
  const double bar_width = cell * BAR_WIDTH_RATIO;
  const double gap = (cell - bar_width) / 2;
  const double tallest = usable_height * 0.92;
  // Half the bar count, not the middle index: the hump sits between bars 14 and 15.
  const double centre = NUM_BARS / 2.0;
  const double sigma = NUM_BARS / 4.0;
  const double d = index - centre;
  const double weight = std::exp(-(d * d) / (2 * sigma * sigma));
  const double height = std::max(MIN_BAR_HEIGHT, level * weight * tallest);
  const double x = MARGIN_SIDE + index * cell + gap;
  const double y = MARGIN_TOP + (usable_height - height) / 2;
  return {x, y, x + bar_width, y + height};
}

int WaveformWindow::centred_x(std::optional<int> screen_width) {
  const int width = screen_width.value_or(1920);
  // Floor division, so that a screen narrower than the card still gives 0.
  const int x = static_cast<int>(std::floor((width - WINDOW_WIDTH) / 2.0));
  return std::max(0, x);
}

void WaveformWindow::place_window() {
  window_->place(centred_x(window_->screen_width()), TOP_Y, WINDOW_WIDTH, WINDOW_HEIGHT);
}

// Only success is remembered; a null handle is asked for again at the next call.
bool WaveformWindow::resolve_hwnd() {
  if (!hwnd_known_) hwnd_known_ = window_->native_handle() != nullptr;
  return hwnd_known_;
}

void WaveformWindow::apply_win32_styles() {
  if (!resolve_hwnd()) return;
  if (auto error = window_->apply_no_activate_styles()) debug_line("ex-style failed: " + *error);
}

void WaveformWindow::show_no_activate() {
  place_window();
  if (resolve_hwnd()) {
    apply_win32_styles();
    window_->show_no_activate();
  } else {
    window_->show();
  }
  visible_ = true;
}

void WaveformWindow::show_waveform() {
  debug_line("show");
  mode_ = Mode::Recording;
  history_.fill(0.0);
  phase_ = 0.0;
  auto& canvas = window_->canvas();
  canvas.set_fill(dot_, RED);
  canvas.set_text(label_, "Recording...");
  show_no_activate();
  start_timer();
}

// The history is kept, so the synthetic wave scrolls in behind the last recorded levels.
void WaveformWindow::show_transcribing() {
  debug_line("transcribing");
  mode_ = Mode::Transcribing;
  phase_ = 0.0;
  window_->canvas().set_text(label_, "Transcribing...");
  if (!visible_) show_no_activate();
  start_timer();
}

void WaveformWindow::hide_waveform() {
  debug_line("hide");
  stop_timer();
  window_->hide();
  visible_ = false;
}

// At most one timer is pending, so a repeated show doesn't speed up the animation.
void WaveformWindow::start_timer() {
  if (timer_) return;
  timer_ = loop_.after(std::chrono::milliseconds(TICK_MS), [this] { tick(); });
}

void WaveformWindow::stop_timer() {
  if (!timer_) return;
  try {
    loop_.cancel(*timer_);
  } catch (...) {
    // A timer that can't be cancelled fires into a hidden card, which ignores it.
  }
  timer_.reset();
}

void WaveformWindow::tick() {
  // This timer has fired; with its id still set, start_timer() below would return early and the
  // animation would stop.
  timer_.reset();
  if (!visible_) return;
  double newest = 0.0;
  if (mode_ == Mode::Transcribing) {
    // One cycle takes 33 ticks, about 1.1 seconds; the level swings between 0.2 and 0.9, and the
    // dot pulses twice per cycle.
    phase_ += 2 * std::numbers::pi / (FPS * 1.1);
    newest = 0.55 + 0.35 * std::sin(phase_);
    const double pulse = 0.7 + 0.3 * (0.5 + 0.5 * std::sin(2 * phase_));
    window_->canvas().set_fill(dot_, pulse_colour(pulse));
  } else {
    // Relaxed order is enough, as no other data is published along with the level.
    newest = level_.load(std::memory_order_relaxed);
  }
  std::shift_left(history_.begin(), history_.end(), 1);
  history_.back() = newest;
  redraw_bars();
  start_timer();
}

void WaveformWindow::redraw_bars() {
  auto& canvas = window_->canvas();
  for (int i = 0; i < NUM_BARS; ++i) {
    canvas.move(bars_[static_cast<std::size_t>(i)], bar_box(i, history_[static_cast<std::size_t>(i)]));
  }
}

void WaveformWindow::debug_line(const std::string& message) const {
  if (debug_) base::log_line("Nalfor waveform: " + message);
}

}  // namespace nalfor::shell
