// The real overlay window: it must never take the focus or the mouse, and it
// must draw what the card asks for.
#include <windows.h>

#include <gtest/gtest.h>

#include <memory>

#include "platform/standin/event_loop_standin.h"
#include "platform/event_loop.h"
#include "platform/overlay_window.h"
#include "shell/waveform_window.h"
#include "support/manual_loop.h"

namespace nalfor {
namespace {

// Five rounds with short sleeps also catch messages that arrive only after the first ones have
// been handled.
void pump_messages() {
  MSG msg;
  for (int round = 0; round < 5; ++round) {
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    Sleep(10);
  }
}

// Gives this process a foreground window with a focused control, so that a card taking either
// would be noticed.
struct EditWindow {
  HWND frame = nullptr;
  HWND edit = nullptr;
  EditWindow() {
    frame = CreateWindowExW(0, L"STATIC", L"host", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 100, 100, 700, 300, nullptr,
                            nullptr, GetModuleHandleW(nullptr), nullptr);
    edit = CreateWindowExW(0, L"EDIT", L"", WS_CHILD | WS_VISIBLE | ES_MULTILINE, 0, 0, 600, 200, frame, nullptr,
                           GetModuleHandleW(nullptr), nullptr);
    SetForegroundWindow(frame);
    SetFocus(edit);
    pump_messages();
  }
  ~EditWindow() { DestroyWindow(frame); }
};

// Skips the # and takes the bytes apart: #ff4757 gives red 0xff, green 0x47 and blue 0x57. RGB is
// needed because a COLORREF keeps red in the lowest byte.
COLORREF expected(const char* hex) {
  const unsigned long v = std::strtoul(hex + 1, nullptr, 16);
  return RGB((v >> 16) & 0xff, (v >> 8) & 0xff, v & 0xff);
}

// Reads the card's pixels through WM_PRINTCLIENT, which paints what the window shows.
class Snapshot {
 public:
  explicit Snapshot(HWND hwnd) {
    RECT rc;
    GetClientRect(hwnd, &rc);
    HDC screen = GetDC(nullptr);
    dc_ = CreateCompatibleDC(screen);
    // Made to match the screen, not the new memory DC, whose initial bitmap is monochrome and
    // would lose the colours.
    bitmap_ = CreateCompatibleBitmap(screen, rc.right, rc.bottom);
    ReleaseDC(nullptr, screen);
    old_ = SelectObject(dc_, bitmap_);
    // SendMessageW returns after the window has painted, so the pixels are ready when the
    // constructor ends.
    SendMessageW(hwnd, WM_PRINTCLIENT, reinterpret_cast<WPARAM>(dc_), PRF_CLIENT);
  }
  ~Snapshot() {
    // A bitmap can't be deleted while it is selected into a DC, so the old one goes back first.
    SelectObject(dc_, old_);
    DeleteObject(bitmap_);
    DeleteDC(dc_);
  }
  COLORREF at(int x, int y) const { return GetPixel(dc_, x, y); }

 private:
  HDC dc_;
  HBITMAP bitmap_;
  HGDIOBJ old_;
};

TEST(OverlayWin32, ShowingTheCardLeavesFocusAndForegroundWhereTheyWere) {
  EditWindow host;
  const HWND foreground = GetForegroundWindow();
  const HWND focus = GetFocus();
  // Without the focus on the edit control to begin with, the later comparisons would prove
  // nothing.
  ASSERT_EQ(focus, host.edit);

  test_support::ManualLoop loop;
  shell::WaveformWindow card(loop);
  const HWND overlay = static_cast<HWND>(card.window().native_handle());
  ASSERT_NE(overlay, nullptr);

  card.show_waveform();
  pump_messages();
  card.show_transcribing();
  // Three steps of 33 ms, so the focus is also checked after the animation has moved on.
  loop.advance(std::chrono::milliseconds(33 * 3));
  pump_messages();

  EXPECT_TRUE(IsWindowVisible(overlay));
  EXPECT_EQ(GetForegroundWindow(), foreground);
  EXPECT_EQ(GetFocus(), host.edit);
  EXPECT_NE(GetActiveWindow(), overlay);

  const LONG_PTR ex = GetWindowLongPtrW(overlay, GWL_EXSTYLE);
  // Testing the styles one by one lets a failure name the missing bit.
  for (LONG_PTR bit : std::initializer_list<LONG_PTR>{WS_EX_TOPMOST, WS_EX_TOOLWINDOW, WS_EX_NOACTIVATE, WS_EX_LAYERED,
                                                      WS_EX_TRANSPARENT}) {
    EXPECT_EQ(ex & bit, bit) << std::hex << bit;
  }
  BYTE alpha = 0;
  DWORD flags = 0;
  ASSERT_TRUE(GetLayeredWindowAttributes(overlay, nullptr, &alpha, &flags));
  // 247 of 255, about 97 percent opaque.
  EXPECT_EQ(alpha, 247);
  EXPECT_EQ(flags & LWA_ALPHA, static_cast<DWORD>(LWA_ALPHA));

  // Where the card lies, the mouse reaches what is below.
  RECT rc;
  GetWindowRect(overlay, &rc);
  EXPECT_EQ(rc.top, 48);
  EXPECT_EQ(rc.right - rc.left, 560);
  EXPECT_EQ(rc.bottom - rc.top, 170);
  // Centred across the main screen: a width of 1920 gives (1920 - 560) / 2 = 680.
  EXPECT_EQ((GetSystemMetrics(SM_CXSCREEN) - 560) / 2, rc.left);
  EXPECT_NE(WindowFromPoint({(rc.left + rc.right) / 2, (rc.top + rc.bottom) / 2}), overlay);
  // WM_NCHITTEST takes screen coordinates, hence the window's corner plus 5.
  EXPECT_EQ(SendMessageW(overlay, WM_NCHITTEST, 0, MAKELPARAM(rc.left + 5, rc.top + 5)), HTTRANSPARENT);

  card.hide_waveform();
  pump_messages();
  EXPECT_FALSE(IsWindowVisible(overlay));
  EXPECT_EQ(GetFocus(), host.edit);
}

TEST(OverlayWin32, TheRecordingLookIsDrawn) {
  test_support::ManualLoop loop;
  shell::WaveformWindow card(loop);
  const HWND overlay = static_cast<HWND>(card.window().native_handle());
  // Full level is set before the time advances, so the bars checked below have their full height.
  card.set_level(1.0f);
  card.show_waveform();
  // 29 steps of 33 ms, 957 ms on the manual loop, with no real waiting.
  loop.advance(std::chrono::milliseconds(33 * 29));
  pump_messages();

  Snapshot shot(overlay);
  EXPECT_EQ(shot.at(20, 30), expected("#ff4757"));    // the dot's centre
  EXPECT_EQ(shot.at(300, 8), expected("#3b2a5c"));    // header band
  EXPECT_EQ(shot.at(0, 100), expected("#c970fc"));    // frame
  EXPECT_EQ(shot.at(300, 150), expected("#0f1420"));  // background under the bars
  EXPECT_EQ(shot.at(20, 98), expected("#c970fc"));    // first bar
  EXPECT_EQ(shot.at(541, 98), expected("#7c3df4"));   // last bar
  EXPECT_EQ(shot.at(280, 55), expected("#a356f8"));   // the tall middle bar, high up
  EXPECT_EQ(shot.at(20, 80), expected("#0f1420"));    // above the short first bar

  // The label is drawn in the text colour somewhere right of the dot.
  int text_pixels = 0;
  for (int x = 36; x < 160; ++x) {
    // Smoothed letter edges have mixed colours, so exact matches are counted over the area instead
    // of expecting them at fixed points.
    for (int y = 20; y < 41; ++y) text_pixels += shot.at(x, y) == expected("#fafaff");
  }
  EXPECT_GT(text_pixels, 20);

  // The transcribing pulse recolours the dot.
  card.show_transcribing();
  loop.advance(std::chrono::milliseconds(33 * 8));
  pump_messages();
  // A new snapshot is needed, since the first one is a copy and doesn't follow the window.
  Snapshot pulse(overlay);
  EXPECT_NE(pulse.at(20, 30), expected("#ff4757"));
  card.hide_waveform();
}

TEST(OverlayWin32, TheRootWindowsLoopDrivesTheCardAndTakesItDown) {
  auto root = platform::make_system_event_loop("Nalfor");
  auto card = std::make_unique<shell::WaveformWindow>(*root);
  const HWND overlay = static_cast<HWND>(card->window().native_handle());
  // Windows destroys owned windows together with their owner, which is how the overlay goes when
  // the root is destroyed.
  EXPECT_EQ(GetWindow(overlay, GW_OWNER), static_cast<HWND>(root->native_root()));
  card->set_level(1.0f);
  card->show_waveform();
  // No level is negative, so -1 remaining would show that the callback never ran.
  double newest = -1;
  root->after(std::chrono::milliseconds(400), [&] {
    // Read before hiding the card, while the real loop is still driving its levels.
    newest = card->levels()[28];
    card->hide_waveform();
    root->destroy();
  });
  root->run();
  EXPECT_EQ(newest, 1.0);
  EXPECT_FALSE(IsWindow(overlay));
  card->hide_waveform();  // harmless once the window has gone with its owner
  // The card is freed while the loop object it was built on still exists.
  card.reset();
}

}  // namespace
}  // namespace nalfor
