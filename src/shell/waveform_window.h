#pragma once
// The recording overlay: a small card at the top of the screen with a red dot,
// a label and level bars that scroll from right to left while recording, and a
// purple pulse with a synthetic wave while transcribing. It never takes the
// focus or the mouse, so the text lands where the user was typing.
#include <array>
#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "platform/event_loop.h"
#include "platform/overlay_window.h"

namespace nalfor::shell {

class WaveformWindow {
 public:
  static constexpr int WINDOW_WIDTH = 560;
  static constexpr int WINDOW_HEIGHT = 170;
  static constexpr int NUM_BARS = 29;
  static constexpr int FPS = 30;
  static constexpr int TICK_MS = 1000 / FPS;  // 33
  static constexpr double BAR_WIDTH_RATIO = 0.58;
  static constexpr const char* BG = "#0f1420";
  static constexpr const char* BORDER = "#c970fc";
  static constexpr const char* HEADER = "#3b2a5c";
  static constexpr const char* TEXT = "#fafaff";
  static constexpr const char* RED = "#ff4757";
  static constexpr std::array<double, 3> PURPLE_START{0.79, 0.44, 0.99};
  static constexpr std::array<double, 3> PURPLE_END{0.49, 0.24, 0.96};
  static constexpr int TOP_Y = 48;
  static constexpr double OPACITY = 0.97;

  enum class Mode { Recording, Transcribing };

  // Builds the card hidden, as a window of the loop's root window.
  explicit WaveformWindow(platform::EventLoop& root);
  // The same over a given window (tests hand in the stand-in).
  WaveformWindow(platform::EventLoop& root, std::unique_ptr<platform::OverlayWindow> window);
  ~WaveformWindow();
  WaveformWindow(const WaveformWindow&) = delete;
  WaveformWindow& operator=(const WaveformWindow&) = delete;

  void show_waveform();
  void show_transcribing();
  void hide_waveform();
  bool is_visible() const { return visible_; }
  // Any thread (the audio thread): the latest level, 0..1.
  void set_level(float level) { level_.store(level, std::memory_order_relaxed); }

  // The gradient colour of a bar at t in 0..1, "#rrggbb".
  static std::string rgb(double t);
  // The dot's colour for a pulse strength.
  static std::string pulse_colour(double pulse);
  // Where bar i stands for a level.
  static platform::CanvasRect bar_box(int index, double level);
  // Left edge that centres the card on a screen of that width.
  static int centred_x(std::optional<int> screen_width);

  // Read-only views for tests and diagnostics.
  Mode mode() const { return mode_; }
  double phase() const { return phase_; }
  const std::array<double, NUM_BARS>& levels() const { return history_; }
  bool timer_pending() const { return timer_.has_value(); }
  platform::OverlayWindow& window() { return *window_; }

 private:
  void place_window();
  bool resolve_hwnd();
  void apply_win32_styles();
  void show_no_activate();
  void start_timer();
  void stop_timer();
  void tick();
  void redraw_bars();
  void debug_line(const std::string& message) const;

  platform::EventLoop& loop_;
  std::unique_ptr<platform::OverlayWindow> window_;
  std::array<double, NUM_BARS> history_{};
  std::atomic<float> level_{0.0f};
  Mode mode_ = Mode::Recording;
  double phase_ = 0.0;
  bool visible_ = false;
  std::optional<platform::EventLoop::TimerId> timer_;
  bool hwnd_known_ = false;
  bool debug_ = false;

  platform::Canvas::ItemId header_ = -1;
  platform::Canvas::ItemId frame_ = -1;
  platform::Canvas::ItemId dot_ = -1;
  platform::Canvas::ItemId label_ = -1;
  std::array<platform::Canvas::ItemId, NUM_BARS> bars_{};
};

}  // namespace nalfor::shell
