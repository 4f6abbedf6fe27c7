#include "shell/waveform_window.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "platform/standin/event_loop_standin.h"
#include "platform/environment.h"
#include "platform/standin/overlay_window_standin.h"
#include "support/manual_loop.h"

namespace nalfor::shell {
namespace {

using platform::CanvasItem;
using platform::CanvasRect;
using platform::OverlayWindowStandin;
using namespace std::chrono_literals;

// Item ids follow creation order, which is also painting order, so bar i is item 4 + i. Adding an
// item ahead of the bars shifts all of these.
constexpr int HEADER_ITEM = 0, FRAME_ITEM = 1, DOT_ITEM = 2, LABEL_ITEM = 3, FIRST_BAR = 4;

class WaveformTest : public ::testing::Test {
 protected:
  // Can be called again inside a test to replace the card built by SetUp. The raw pointer is taken
  // before the move, because the window then belongs to the card; overlay is valid only as long as
  // that card lives.
  void make(std::optional<int> screen = 1920, bool handle = true) {
    auto window = std::make_unique<OverlayWindowStandin>();
    window->screen_width_ = screen;
    window->native_handle_ = handle;
    overlay = window.get();
    card = std::make_unique<WaveformWindow>(loop, std::move(window));
  }
  void SetUp() override { make(); }
  const CanvasItem& item(int id) const { return overlay->recorded().item(id); }
  const CanvasRect& bar(int i) const { return item(FIRST_BAR + i).box; }
  // One tick is due every 33 ms, so advancing 33 * n ms fires n of them while the card is visible.
  void ticks(int n) { loop.advance(std::chrono::milliseconds(33 * n)); }

  // Declared before card, so it is destroyed after it and the card never outlives the loop it was
  // built on.
  test_support::ManualLoop loop;
  OverlayWindowStandin* overlay = nullptr;
  std::unique_ptr<WaveformWindow> card;
};

TEST_F(WaveformTest, ConstructionBuildsTheHiddenCardWithItsItemsInPaintingOrder) {
  EXPECT_FALSE(card->is_visible());
  EXPECT_FALSE(overlay->visible);
  EXPECT_EQ(loop.pending(), 0u);
  EXPECT_DOUBLE_EQ(overlay->opacity, 0.97);
  EXPECT_TRUE(overlay->styles_applied);
  EXPECT_EQ(overlay->x, 680);
  EXPECT_EQ(overlay->y, 48);
  EXPECT_EQ(overlay->width, 560);
  EXPECT_EQ(overlay->height, 170);

  const auto& items = overlay->recorded().items();
  ASSERT_EQ(items.size(), 4u + 29u);
  EXPECT_EQ(items[HEADER_ITEM].kind, CanvasItem::Kind::Rectangle);
  EXPECT_EQ(items[HEADER_ITEM].box, (CanvasRect{0, 0, 560, 18}));
  EXPECT_EQ(items[HEADER_ITEM].fill, "#3b2a5c");
  EXPECT_EQ(items[HEADER_ITEM].outline, "");

  EXPECT_EQ(items[FRAME_ITEM].box, (CanvasRect{1, 1, 558, 168}));
  EXPECT_EQ(items[FRAME_ITEM].fill, "");
  EXPECT_EQ(items[FRAME_ITEM].outline, "#c970fc");
  EXPECT_EQ(items[FRAME_ITEM].outline_width, 2);

  EXPECT_EQ(items[DOT_ITEM].kind, CanvasItem::Kind::Oval);
  EXPECT_EQ(items[DOT_ITEM].box, (CanvasRect{13, 23, 27, 37}));
  EXPECT_EQ(items[DOT_ITEM].fill, "#ff4757");

  EXPECT_EQ(items[LABEL_ITEM].kind, CanvasItem::Kind::Text);
  EXPECT_EQ(items[LABEL_ITEM].text, "Recording...");
  EXPECT_EQ(items[LABEL_ITEM].box.left, 36);
  EXPECT_EQ(items[LABEL_ITEM].box.top, 30);
  EXPECT_EQ(items[LABEL_ITEM].fill, "#fafaff");
  EXPECT_EQ(items[LABEL_ITEM].font, (platform::CanvasFont{"Segoe UI", 12, true}));

  // Bars exist from construction with empty boxes; the first tick gives them their size. Their
  // fills are fixed already: bar 14 of 0..28 has the halfway colour, the same as rgb(0.5).
  EXPECT_EQ(bar(0), (CanvasRect{0, 0, 0, 0}));
  EXPECT_EQ(item(FIRST_BAR + 0).fill, "#c970fc");
  EXPECT_EQ(item(FIRST_BAR + 14).fill, "#a356f8");
  EXPECT_EQ(item(FIRST_BAR + 28).fill, "#7c3df4");
}

// The card is 560 wide, so x is (screen - 560) / 2, cut to a whole number and held at 0 or above:
// 1281 gives 360, and 500 would give -30 but becomes 0. An unknown width counts as 1920, while a
// known width of 0 does not and gives 0.
TEST(WaveformGeometry, CardIsCentredAndNeverLeftOfTheScreen) {
  const struct {
    std::optional<int> screen;
    int x;
  } cases[] = {{1920, 680}, {500, 0}, {560, 0}, {1281, 360}, {std::nullopt, 680}, {0, 0}};
  for (const auto& c : cases) {
    EXPECT_EQ(WaveformWindow::centred_x(c.screen), c.x) << c.screen.value_or(-1);
  }
}

// The screen width is read again at each show, in either mode: (2560 - 560) / 2 = 1000.
TEST_F(WaveformTest, EveryShowRecentresOnTheCurrentScreen) {
  overlay->screen_width_ = 500;
  card->show_waveform();
  EXPECT_EQ(overlay->x, 0);
  card->hide_waveform();
  overlay->screen_width_ = 2560;
  card->show_transcribing();
  EXPECT_EQ(overlay->x, 1000);
  EXPECT_EQ(overlay->y, 48);
}

TEST_F(WaveformTest, SilenceDrawsMinimumBarsCentredOnTheMidline) {
  card->show_waveform();
  ticks(1);
  for (int i = 0; i < 29; ++i) {
    EXPECT_NEAR(bar(i).bottom - bar(i).top, 9.0, 1e-9) << i;
    EXPECT_NEAR((bar(i).top + bar(i).bottom) / 2, 98.0, 1e-9) << i;
  }
  // Bars sit in equal cells between the side margins.
  EXPECT_NEAR(bar(0).left, 14 + 3.852, 1e-3);
  // The 532 pixels between x = 14 and x = 546 split into 29 cells of about 18.345. A bar takes
  // 10.64 of its cell, leaving 3.852 free on each side.
  EXPECT_NEAR(bar(0).right - bar(0).left, 10.64, 1e-2);
  EXPECT_NEAR(bar(28).right + 3.852, 546.0, 1e-3);
}

// The level set before the show survives it, and 29 ticks fill all 29 history slots with 1.0. The
// bell peaks between bars 14 and 15, not on the middle bar, so those two match and bar 28 is
// taller than bar 0.
TEST_F(WaveformTest, SteadyFullLevelGivesTheBellShape) {
  card->set_level(1.0f);
  card->show_waveform();
  ticks(29);
  const auto height = [&](int i) { return bar(i).bottom - bar(i).top; };
  EXPECT_NEAR(height(14), 99.1, 0.1);
  EXPECT_NEAR(height(15), 99.1, 0.1);
  EXPECT_DOUBLE_EQ(height(14), height(15));
  EXPECT_NEAR(height(0), 13.4, 0.1);
  EXPECT_NEAR(height(28), 17.5, 0.1);
  for (int i = 0; i < 29; ++i) EXPECT_NEAR((bar(i).top + bar(i).bottom) / 2, 98.0, 1e-9);
}

TEST_F(WaveformTest, LevelsScrollFromRightToLeftOnePerTick) {
  card->show_waveform();
  card->set_level(0.5f);
  ticks(1);
  card->set_level(0.25f);
  ticks(1);
  EXPECT_DOUBLE_EQ(card->levels()[28], 0.25);
  EXPECT_DOUBLE_EQ(card->levels()[27], 0.5);
  EXPECT_DOUBLE_EQ(card->levels()[26], 0.0);
  // Later values keep moving left until they fall off.
  ticks(27);
  // The 0.5 stood in slot 27 after two ticks, so 27 more bring it to slot 0, and the next one
  // drops it and puts 0.25 there.
  EXPECT_DOUBLE_EQ(card->levels()[0], 0.5);
  ticks(1);
  EXPECT_DOUBLE_EQ(card->levels()[0], 0.25);
}

TEST_F(WaveformTest, OneTickIsPendingEvery33MillisecondsWhileVisible) {
  card->show_waveform();
  ASSERT_EQ(loop.pending(), 1u);
  EXPECT_EQ(loop.next_delay(), 33ms);
  ticks(3);
  ASSERT_EQ(loop.pending(), 1u);
  EXPECT_EQ(loop.next_delay(), 33ms);
  // Changing mode on a visible card must keep the one running timer; a second one would double the
  // scrolling speed.
  card->show_transcribing();
  card->show_waveform();
  EXPECT_EQ(loop.pending(), 1u);
  card->hide_waveform();
  EXPECT_EQ(loop.pending(), 0u);
  EXPECT_FALSE(card->timer_pending());
}

TEST_F(WaveformTest, ShowingAgainClearsTheHistoryAndTurnsTheDotRed) {
  card->set_level(0.8f);
  card->show_waveform();
  ticks(5);
  card->show_transcribing();
  ticks(4);
  EXPECT_NE(item(DOT_ITEM).fill, "#ff4757");
  card->show_waveform();
  EXPECT_EQ(card->mode(), WaveformWindow::Mode::Recording);
  EXPECT_EQ(item(DOT_ITEM).fill, "#ff4757");
  EXPECT_EQ(item(LABEL_ITEM).text, "Recording...");
  EXPECT_EQ(card->phase(), 0.0);
  for (double level : card->levels()) EXPECT_EQ(level, 0.0);
  EXPECT_EQ(loop.pending(), 1u);
  // show_waveform clears the history but not the last level set. Without this call the next tick
  // would push 0.8 again and the last bar would not be at its minimum.
  card->set_level(0.0f);
  ticks(1);
  for (int i = 0; i < 29; ++i) EXPECT_NEAR(bar(i).bottom - bar(i).top, 9.0, 1e-9);
}

TEST_F(WaveformTest, TranscribingOnAHiddenCardShowsItInThePulseLook) {
  card->show_transcribing();
  EXPECT_TRUE(card->is_visible());
  EXPECT_EQ(overlay->no_activate_shows, 1);
  EXPECT_EQ(item(LABEL_ITEM).text, "Transcribing...");
  EXPECT_EQ(card->mode(), WaveformWindow::Mode::Transcribing);
  ticks(1);
  // Each transcribing tick adds 2π/33 to the phase before the level is computed, so the first tick
  // already gives 0.55 + 0.35 * sin(0.190), about 0.616.
  const double phase = 2 * std::acos(-1.0) / 33;
  EXPECT_NEAR(card->phase(), phase, 1e-12);
  EXPECT_NEAR(card->levels()[28], 0.55 + 0.35 * std::sin(phase), 1e-12);
  // One full wave every 33 ticks; the synthetic levels stay within 0.2..0.9.
  ticks(32);
  // The phase is not wrapped back to 0 after a full cycle. These 33 ticks also outnumber the 29
  // slots, so the zeros from the start have all been pushed out and the lower bound holds for
  // every slot.
  EXPECT_NEAR(card->phase(), 2 * std::acos(-1.0), 1e-9);
  for (int i = 0; i < 29; ++i) {
    EXPECT_GE(card->levels()[i], 0.2 - 1e-12);
    EXPECT_LE(card->levels()[i], 0.9 + 1e-12);
  }
  // Pulse 0.85 at a whole cycle.
  EXPECT_EQ(item(DOT_ITEM).fill, WaveformWindow::pulse_colour(0.85));
}

TEST_F(WaveformTest, TranscribingKeepsTheRecordedBarsScrolling) {
  card->set_level(0.6f);
  card->show_waveform();
  ticks(3);
  card->show_transcribing();
  EXPECT_EQ(overlay->no_activate_shows, 1);  // already visible: not shown again
  // Compared with 0.6f, not 0.6: the level passes through a float, and the widened value differs
  // from the double 0.6.
  EXPECT_DOUBLE_EQ(card->levels()[28], 0.6f);
  ticks(1);
  EXPECT_DOUBLE_EQ(card->levels()[27], 0.6f);
}

// pulse_colour scales each channel of #c970fc and rounds: at 0.7, 201, 112 and 252 become 141, 78
// and 176, which is #8d4eb0.
TEST(WaveformColours, GradientAndPulseEndpoints) {
  EXPECT_EQ(WaveformWindow::rgb(0.0), "#c970fc");
  EXPECT_EQ(WaveformWindow::rgb(0.5), "#a356f8");
  EXPECT_EQ(WaveformWindow::rgb(1.0), "#7c3df4");
  EXPECT_EQ(WaveformWindow::pulse_colour(1.0), "#c970fc");
  EXPECT_EQ(WaveformWindow::pulse_colour(0.7), "#8d4eb0");
}

TEST_F(WaveformTest, HidingAHiddenCardChangesNothingVisible) {
  const auto before = overlay->recorded().items().size();
  card->hide_waveform();
  EXPECT_FALSE(card->is_visible());
  EXPECT_FALSE(overlay->visible);
  EXPECT_EQ(loop.pending(), 0u);
  EXPECT_EQ(overlay->recorded().items().size(), before);
}

// A loop whose cancel fails, so that a tick still fires after hiding.
class StickyLoop : public platform::EventLoop {
 public:
  TimerId after(std::chrono::milliseconds delay, std::function<void()> fn) override {
    return loop.after(delay, std::move(fn));
  }
  // Throwing here means hide_waveform has to cope with a timer it could not stop; the exception
  // must not reach its caller.
  void cancel(TimerId) override { throw std::runtime_error("cannot cancel"); }
  void run() override { loop.run(); }
  void destroy() override { loop.destroy(); }
  bool destroyed() const override { return loop.destroyed(); }
  void interrupt() override { loop.interrupt(); }
  void wake() override { loop.wake(); }
  void on_wake(std::function<void()> handler) override { loop.on_wake(std::move(handler)); }
  void* native_root() const override { return nullptr; }
  std::size_t pending() const { return loop.pending(); }
  void advance(std::chrono::milliseconds by) { loop.advance(by); }

 private:
  platform::EventLoopStandin loop{"test", platform::EventLoopStandin::Time::manual};
};

// The level of 1.0 makes a wrongly handled tick visible: it would put 1.0 in slot 28 and give the
// bars a size. The tick must notice the card is hidden, draw nothing and not schedule a successor.
TEST(WaveformStrayTick, ATickAfterHidingDoesNothingAndSchedulesNothing) {
  StickyLoop loop;
  auto window = std::make_unique<OverlayWindowStandin>();
  auto* overlay = window.get();
  WaveformWindow card(loop, std::move(window));
  card.set_level(1.0f);
  card.show_waveform();
  card.hide_waveform();
  ASSERT_EQ(loop.pending(), 1u);
  loop.advance(33ms);
  EXPECT_EQ(loop.pending(), 0u);
  EXPECT_EQ(card.levels()[28], 0.0);
  EXPECT_EQ(overlay->recorded().item(FIRST_BAR).box, (CanvasRect{0, 0, 0, 0}));
  EXPECT_FALSE(overlay->visible);
}

// Without a handle there is nothing to apply the extended styles to, so the card falls back from
// the no-activate show to the plain one.
TEST_F(WaveformTest, WithoutANativeHandleTheToolkitShowsItPlainly) {
  make(1920, false);
  EXPECT_FALSE(overlay->styles_applied);
  card->show_waveform();
  EXPECT_TRUE(overlay->visible);
  EXPECT_EQ(overlay->plain_shows, 1);
  EXPECT_EQ(overlay->no_activate_shows, 0);
  card->hide_waveform();
  EXPECT_FALSE(overlay->visible);
}

// Opacity and styles are cosmetic: a refusal of either must not escape the constructor or stop the
// show. The opacity then stays at 1.0 instead of 0.97.
TEST(WaveformRefusals, RefusedOpacityAndStylesStillShowTheCard) {
  test_support::ManualLoop loop;
  auto window = std::make_unique<OverlayWindowStandin>();
  window->refuse_opacity_ = true;
  window->style_error_ = "Access is denied.";
  auto* overlay = window.get();
  WaveformWindow card(loop, std::move(window));
  card.show_waveform();
  EXPECT_TRUE(overlay->visible);
  EXPECT_DOUBLE_EQ(overlay->opacity, 1.0);
}

TEST(WaveformDebug, DebugLinesNameEachStepWhenSwitchedOn) {
  platform::set_env("NALFOR_DEBUG", "1");
  test_support::ManualLoop loop;
  auto window = std::make_unique<OverlayWindowStandin>();
  window->style_error_ = "Access is denied.";
  ::testing::internal::CaptureStderr();
  {
    WaveformWindow card(loop, std::move(window));
    card.show_waveform();
    card.show_transcribing();
    card.hide_waveform();
  }
  const std::string out = ::testing::internal::GetCapturedStderr();
  // Unset before the assertions, since a failing ASSERT leaves the test at once and the variable
  // would stay set for later tests. The quiet card below also needs it gone.
  platform::set_env("NALFOR_DEBUG", std::nullopt);
  EXPECT_NE(out.find("Nalfor waveform: ex-style failed: Access is denied."), std::string::npos) << out;
  const auto show = out.find("Nalfor waveform: show");
  const auto transcribing = out.find("Nalfor waveform: transcribing");
  const auto hide = out.find("Nalfor waveform: hide");
  ASSERT_NE(show, std::string::npos) << out;
  EXPECT_LT(show, transcribing);
  // npos is the largest value, so a missing hide line would pass the comparison below. A missing
  // transcribing line needs no check of its own: npos would then not be less than hide.
  ASSERT_NE(hide, std::string::npos) << out;
  EXPECT_LT(transcribing, hide);

  ::testing::internal::CaptureStderr();
  {
    WaveformWindow quiet(loop, std::make_unique<OverlayWindowStandin>());
    quiet.show_waveform();
  }
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

// set_level is the one call made off the loop's thread; ticks and reads stay on this one. The
// values 0, 1 and 0.75 are exact as floats.
TEST_F(WaveformTest, LevelsFromAnotherThreadReachTheBars) {
  card->show_waveform();
  std::atomic<bool> done{false};
  std::thread audio([&] {
    for (int i = 0; i < 2000; ++i) card->set_level(static_cast<float>(i % 2));
    card->set_level(0.75f);
    done = true;
  });
  while (!done) ticks(1);
  audio.join();
  // The loop above may end without a tick after 0.75 was set, so one more is needed to carry it
  // into slot 28.
  ticks(1);
  EXPECT_DOUBLE_EQ(card->levels()[28], 0.75);
}

}  // namespace
}  // namespace nalfor::shell
