// Nalfor.exe as a user meets it, under Windows or Wine: notepad in front, the
// shortcut from the keyboard, the overlay on the screen while notepad keeps the
// focus, the text in notepad with the earlier clipboard back byte for byte, the
// tray menu from a right click, and Quit.
// The speech model is a generated one from the loopback stand-in for the hub;
// the microphone is replaced by a spoken phrase (NALFOR_TEST_INPUT_WAV).
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/version.h"
#include "platform/tray_icon.h"
#include "platform/win32/tray_menu_win32.h"
#include "platform/win32/utf.h"
#include "storage/history.h"
#include "support/child_process.h"
#include "support/files.h"
#include "support/loopback_hub.h"
#include "support/scoped_env.h"
#include "support/scratch_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nalfor::platform::MenuItem;
using nalfor::platform::win32::narrow;
using nalfor::test_support::ChildProcess;
using nalfor::test_support::ScopedEnv;

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    Sleep(20);
  }
  return done();
}

// ---- the keyboard and the mouse, as the system's input queue sees them

void send_keys(const std::vector<std::pair<WORD, bool>>& strokes) {
  std::vector<INPUT> inputs;
  for (auto [key, down] : strokes) {
    INPUT input{};
    input.type = INPUT_KEYBOARD;
    input.ki.wVk = key;
    input.ki.wScan = static_cast<WORD>(MapVirtualKeyW(key, MAPVK_VK_TO_VSC));
    input.ki.dwFlags = down ? 0 : KEYEVENTF_KEYUP;
    inputs.push_back(input);
  }
  SendInput(static_cast<UINT>(inputs.size()), inputs.data(), sizeof(INPUT));
}

void press_alt_space() { send_keys({{VK_MENU, true}, {VK_SPACE, true}, {VK_SPACE, false}, {VK_MENU, false}}); }

void right_click(POINT at) {
  SetCursorPos(at.x, at.y);
  INPUT inputs[2]{};
  inputs[0].type = inputs[1].type = INPUT_MOUSE;
  inputs[0].mi.dwFlags = MOUSEEVENTF_RIGHTDOWN;
  inputs[1].mi.dwFlags = MOUSEEVENTF_RIGHTUP;
  SendInput(2, inputs, sizeof(INPUT));
}

// ---- the screen

struct Shot {
  int width = 0;
  int height = 0;
  std::vector<std::uint32_t> pixels;  // 0x00rrggbb, rows top down
  std::uint32_t at(int x, int y) const { return pixels[static_cast<std::size_t>(y) * width + x] & 0xffffff; }
  bool operator==(const Shot&) const = default;
};

Shot capture(const RECT& area) {
  Shot shot;
  shot.width = area.right - area.left;
  shot.height = area.bottom - area.top;
  if (shot.width <= 0 || shot.height <= 0) return shot;
  HDC screen = GetDC(nullptr);
  HDC memory = CreateCompatibleDC(screen);
  HBITMAP bitmap = CreateCompatibleBitmap(screen, shot.width, shot.height);
  HGDIOBJ previous = SelectObject(memory, bitmap);
  BitBlt(memory, 0, 0, shot.width, shot.height, screen, area.left, area.top, SRCCOPY);
  SelectObject(memory, previous);
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof info.bmiHeader;
  info.bmiHeader.biWidth = shot.width;
  info.bmiHeader.biHeight = -shot.height;
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  shot.pixels.resize(static_cast<std::size_t>(shot.width) * shot.height);
  GetDIBits(memory, bitmap, 0, static_cast<UINT>(shot.height), shot.pixels.data(), &info, DIB_RGB_COLORS);
  for (auto& p : shot.pixels) p &= 0xffffff;
  DeleteObject(bitmap);
  DeleteDC(memory);
  ReleaseDC(nullptr, screen);
  return shot;
}

// A window's picture once its painting has settled: the same picture, not one
// plain colour, three times in a row.
Shot settled_capture(HWND window) {
  Shot last;
  int same = 0;
  for (int i = 0; i < 100 && same < 2; ++i) {
    Sleep(50);
    RECT area{};
    GetWindowRect(window, &area);
    Shot now = capture(area);
    const bool plain = std::all_of(now.pixels.begin(), now.pixels.end(), [&](auto p) { return p == now.pixels[0]; });
    same = (!plain && now == last) ? same + 1 : 0;
    last = std::move(now);
  }
  return last;
}

// Keeps a picture for a look after a failure (binary PPM).
void save_picture(const Shot& shot, const fs::path& file) {
  std::ofstream out(file, std::ios::binary);
  out << "P6\n" << shot.width << " " << shot.height << "\n255\n";
  for (std::uint32_t p : shot.pixels) {
    const char rgb[3] = {char((p >> 16) & 0xff), char((p >> 8) & 0xff), char(p & 0xff)};
    out.write(rgb, 3);
  }
}

bool close_to(std::uint32_t pixel, std::uint32_t rgb, int tolerance = 10) {
  for (int shift : {0, 8, 16}) {
    const int a = static_cast<int>((pixel >> shift) & 0xff);
    const int b = static_cast<int>((rgb >> shift) & 0xff);
    if (std::abs(a - b) > tolerance) return false;
  }
  return true;
}

std::string hex(std::uint32_t rgb) {
  char text[8];
  std::snprintf(text, sizeof text, "#%06x", static_cast<unsigned>(rgb));
  return text;
}

// ---- windows of other processes

DWORD process_of(HWND window) {
  DWORD pid = 0;
  GetWindowThreadProcessId(window, &pid);
  return pid;
}

HWND find_window(const wchar_t* window_class, DWORD pid, bool visible_only = false) {
  struct Search {
    const wchar_t* window_class;
    DWORD pid;
    bool visible_only;
    HWND found;
  } search{window_class, pid, visible_only, nullptr};
  EnumWindows(
      [](HWND window, LPARAM data) -> BOOL {
        auto* s = reinterpret_cast<Search*>(data);
        wchar_t name[64] = {};
        GetClassNameW(window, name, 64);
        if (std::wstring(name) != s->window_class || process_of(window) != s->pid) return TRUE;
        if (s->visible_only && !IsWindowVisible(window)) return TRUE;
        s->found = window;
        return FALSE;
      },
      reinterpret_cast<LPARAM>(&search));
  return search.found;
}

std::wstring window_text(HWND window) {
  DWORD_PTR length = 0;
  if (!SendMessageTimeoutW(window, WM_GETTEXTLENGTH, 0, 0, SMTO_ABORTIFHUNG, 2000, &length)) return {};
  std::wstring text(length + 1, L'\0');
  DWORD_PTR copied = 0;
  SendMessageTimeoutW(window, WM_GETTEXT, length + 1, reinterpret_cast<LPARAM>(text.data()), SMTO_ABORTIFHUNG, 2000,
                      &copied);
  text.resize(copied);
  return text;
}

HWND focus_of_thread(HWND window) {
  GUITHREADINFO info{};
  info.cbSize = sizeof info;
  if (!GetGUIThreadInfo(GetWindowThreadProcessId(window, nullptr), &info)) return nullptr;
  return info.hwndFocus;
}

// Where the notification area shows the icon: Wine without a desktop shows a
// "Wine System Tray" window of its own at the top left, each icon a child
// window of it. Elsewhere nothing is found, and the caller sends the shell's
// message for a right click to the icon's window instead.
std::optional<POINT> tray_icon_position() {
  HWND tray = FindWindowW(L"__winex11_standalone_tray", nullptr);
  if (tray == nullptr || !IsWindowVisible(tray)) return std::nullopt;
  // The icon added last is the last child: ours.
  HWND last = nullptr;
  for (HWND child = GetWindow(tray, GW_CHILD); child != nullptr; child = GetWindow(child, GW_HWNDNEXT))
    if (IsWindowVisible(child)) last = child;
  if (last == nullptr) return std::nullopt;
  RECT area{};
  GetWindowRect(last, &area);
  return POINT{(area.left + area.right) / 2, (area.top + area.bottom) / 2};
}

// ---- the product's files

double wav_seconds(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  char header[44] = {};
  in.read(header, 44);
  std::uint32_t byte_rate = 0;
  std::memcpy(&byte_rate, header + 28, 4);
  const auto size = fs::file_size(file);
  return byte_rate == 0 ? 0.0 : double(size - 44) / byte_rate;
}

// The rows of the tray's main menu in the state of this test, as described to
// the native menu builder.
std::vector<MenuItem> expected_main_menu(bool autostart) {
  std::vector<MenuItem> rows;
  auto row = [&](std::string text, bool enabled = true) {
    MenuItem item;
    item.text = std::move(text);
    item.enabled = enabled;
    if (enabled) item.action = [] {};
    rows.push_back(item);
    return &rows.back();
  };
  auto submenu = [&](std::string text) {
    row(std::move(text))->submenu = [] {
      MenuItem inner;
      inner.text = "-";
      return std::vector<MenuItem>{inner};
    };
    rows.back().action = nullptr;
  };
  row("Nalfor - Idle", false);
  rows.push_back(MenuItem::make_separator());
  row("Start / Stop Recording")->is_default = true;
  row("Hotkey: Alt + Space", false);
  rows.push_back(MenuItem::make_separator());
  submenu("Language - English");
  submenu("Microphone");
  submenu("Recent transcriptions");
  rows.push_back(MenuItem::make_separator());
  submenu("Speech model");
  submenu("Shortcut");
  submenu("Insert text by");
  row("Vocabulary...");
  row("Edit replacements");
  rows.push_back(MenuItem::make_separator());
  row("Start Nalfor when I sign in")->checked = [autostart] { return autostart; };
  row("Nalfor " + std::string(nalfor::core::VERSION) + " - open log folder");
  rows.push_back(MenuItem::make_separator());
  row("Quit");
  return rows;
}

// Shows a menu of this process at `at` and returns its picture.
Shot picture_of_own_menu(const std::vector<MenuItem>& items, POINT at) {
  std::vector<std::function<void()>> actions;
  HMENU menu = nalfor::platform::win32::build_native_menu(items, actions);
  if (menu == nullptr) return {};
  std::thread owner_thread([&] {
    HWND owner = CreateWindowExW(0, L"STATIC", L"nalfor-e2e-menu", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr,
                                 GetModuleHandleW(nullptr), nullptr);
    SetForegroundWindow(owner);
    TrackPopupMenu(menu, TPM_RETURNCMD | TPM_RIGHTBUTTON | TPM_NONOTIFY, at.x, at.y, 0, owner, nullptr);
    DestroyWindow(owner);
  });
  Shot shot;
  HWND popup = nullptr;
  if (wait_until([&] { return (popup = find_window(L"#32768", GetCurrentProcessId(), true)) != nullptr; }, 5s)) {
    shot = settled_capture(popup);
    PostMessageW(popup, WM_KEYDOWN, VK_ESCAPE, 0);
  }
  owner_thread.join();
  DestroyMenu(menu);
  return shot;
}

// The clipboard's formats, sorted.
std::vector<UINT> clipboard_formats() {
  std::vector<UINT> formats;
  for (int i = 0; i < 50 && !OpenClipboard(nullptr); ++i) Sleep(10);
  for (UINT f = EnumClipboardFormats(0); f; f = EnumClipboardFormats(f)) formats.push_back(f);
  CloseClipboard();
  std::sort(formats.begin(), formats.end());
  return formats;
}

bool has_line(const fs::path& log, const std::string& text) {
  return nalfor::test_support::read_file(log).find(text) != std::string::npos;
}

class NalforExe : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* hub = nalfor::test_support::LoopbackHub::get();
    if (hub == nullptr) GTEST_SKIP() << "no loopback model hub (started by the test run)";
    scratch_.emplace("e2e");
    dir_ = scratch_->path();
    fs::create_directories(dir_ / "config");
    // A small model, so that the generated one the hub serves stands for it.
    std::ofstream(dir_ / "config" / "settings.json") << R"({"model": "tiny", "threads": 2})";
#ifdef NALFOR_PHRASE_WAV
    phrase_ = fs::absolute(NALFOR_PHRASE_WAV);
#endif
    if (phrase_.empty() || !fs::exists(phrase_)) GTEST_SKIP() << "no spoken phrase (espeak-ng) in this build";
    env_.emplace_back(std::make_unique<ScopedEnv>("NALFOR_CONFIG_DIR", narrow((dir_ / "config").wstring())));
    env_.emplace_back(std::make_unique<ScopedEnv>("NALFOR_DATA_DIR", narrow((dir_ / "data").wstring())));
    env_.emplace_back(std::make_unique<ScopedEnv>("NALFOR_LOG_TO_FILE", "1"));
    env_.emplace_back(std::make_unique<ScopedEnv>("NALFOR_DEBUG", "1"));
    env_.emplace_back(std::make_unique<ScopedEnv>("NALFOR_TEST_INPUT_WAV", narrow(phrase_.wstring())));
    env_.emplace_back(std::make_unique<ScopedEnv>("NALFOR_MODEL_BASE_URL", hub->base("gen")));
    log_ = dir_ / "data" / "logs" / "nalfor.log";
  }
  void TearDown() override {
    nalfor_.reset();
    notepad_.reset();
    if (HasFailure() && scratch_) {
      scratch_->keep();  // what the program wrote stays for a look
      if (fs::exists(log_)) std::cout << "---- nalfor.log\n" << nalfor::test_support::read_file(log_) << "----\n";
    }
  }

  // Notepad in front, with the keyboard focus in its text.
  void open_notepad() {
    wchar_t system[MAX_PATH] = {};
    GetSystemDirectoryW(system, MAX_PATH);
    notepad_ = std::make_unique<ChildProcess>(fs::path(system) / L"notepad.exe", std::vector<std::string>{});
    HWND& notepad = notepad_window_;
    HWND& edit = notepad_edit_;
    ASSERT_TRUE(wait_until(
        [&] {
          notepad = FindWindowW(L"Notepad", nullptr);
          edit = notepad != nullptr ? FindWindowExW(notepad, nullptr, L"Edit", nullptr) : nullptr;
          return edit != nullptr && IsWindowVisible(notepad);
        },
        20s));
    SetForegroundWindow(notepad);
    ASSERT_TRUE(wait_until([&] { return GetForegroundWindow() == notepad && focus_of_thread(notepad) == edit; }, 5s));
  }

  // Nalfor, ready to dictate, with notepad in front again.
  void start_nalfor() {
    nalfor_ =
        std::make_unique<ChildProcess>(nalfor::test_support::build_file(NALFOR_EXE_NAME), std::vector<std::string>{});
    // First start: the model comes down from the hub and is loaded.
    ASSERT_TRUE(wait_until(
        [&] {
          return has_line(log_, "Nalfor toast: Nalfor is ready - ") || has_line(log_, "model preparation failed");
        },
        120s));
    ASSERT_TRUE(has_line(log_, "Nalfor toast: Nalfor is ready - ")) << "the model never became ready";
    ASSERT_TRUE(has_line(log_, "Nalfor hotkey enabled (<alt>+<space>) via win32"));
    SetForegroundWindow(notepad_window_);
    ASSERT_TRUE(wait_until([&] { return GetForegroundWindow() == notepad_window_; }, 5s));
  }

  std::optional<nalfor::test_support::ScratchDir> scratch_;
  fs::path dir_, phrase_, log_;
  std::vector<std::unique_ptr<ScopedEnv>> env_;
  std::unique_ptr<ChildProcess> notepad_, nalfor_;
  HWND notepad_window_ = nullptr, notepad_edit_ = nullptr;
};

TEST_F(NalforExe, DictationIntoNotepadThenTheTrayMenuAndQuit) {
  open_notepad();
  ASSERT_FALSE(HasFatalFailure());
  start_nalfor();
  ASSERT_FALSE(HasFatalFailure());
  const HWND notepad = notepad_window_, edit = notepad_edit_;

  // ---- the first press: recording, with the overlay on top and notepad focused
  press_alt_space();
  ASSERT_TRUE(wait_until([&] { return has_line(log_, "Nalfor recording started (device: test wav/default)"); }, 10s));
  const auto recording_since = std::chrono::steady_clock::now();
  const DWORD nalfor_pid = [&] {
    HWND tray_window = FindWindowW(L"NalforTrayWindow", L"nalfor");
    return tray_window != nullptr ? process_of(tray_window) : 0;
  }();
  ASSERT_NE(nalfor_pid, 0u);
  HWND overlay = nullptr;
  ASSERT_TRUE(wait_until([&] { return (overlay = find_window(L"NalforOverlay", nalfor_pid, true)) != nullptr; }, 5s));
  RECT card{};
  GetWindowRect(overlay, &card);
  const double scale = (card.right - card.left) / 560.0;
  ASSERT_GT(scale, 0.0);
  auto at = [&](const Shot& shot, double x, double y) {
    return shot.at(static_cast<int>(x * scale), static_cast<int>(y * scale));
  };
  // Red dot, the three bars at either end and in the middle (their gradient),
  // the background below the bars; and a bar taller than the silent minimum
  // once the phrase is spoken (live levels).
  struct Probe {
    const char* what;
    double x, y;
    std::uint32_t rgb;
  };
  const Probe look[] = {{"red dot", 20, 30, 0xff4757},
                        {"bar 0", 23, 98, 0xc970fc},
                        {"bar 14", 280, 98, 0xa356f8},
                        {"bar 28", 536, 98, 0x7c3df4},
                        {"background", 280, 160, 0x0f1420}};
  Shot shot;
  bool recording_look = wait_until(
      [&] {
        shot = capture(card);
        return std::all_of(std::begin(look), std::end(look),
                           [&](const Probe& p) { return close_to(at(shot, p.x, p.y), p.rgb); });
      },
      3s);
  for (const Probe& p : look)
    EXPECT_TRUE(recording_look && close_to(at(shot, p.x, p.y), p.rgb))
        << p.what << " at (" << p.x << ", " << p.y << ") is " << hex(at(shot, p.x, p.y)) << ", not " << hex(p.rgb);
  const double phrase_s = wav_seconds(phrase_);
  // Some bar among the middle ones reaches 20 px above the centre line.
  const bool levels_shown = wait_until(
      [&] {
        Shot now = capture(card);
        for (int i = 8; i <= 20; ++i) {
          const double x = 14 + i * (532.0 / 29) + 3.852 + 5;
          const std::uint32_t top = at(now, x, 98 - 20);
          if (close_to(top, at(now, x, 98), 16) && !close_to(top, 0x0f1420)) return true;
        }
        return false;
      },
      std::chrono::milliseconds(static_cast<int>(phrase_s * 1000) + 2000));
  EXPECT_TRUE(levels_shown) << "no bar ever rose above the silent minimum while the phrase played";
  EXPECT_EQ(GetForegroundWindow(), notepad) << "the overlay took the foreground";
  EXPECT_EQ(focus_of_thread(notepad), edit) << "notepad's text lost the keyboard focus";

  // ---- what the user had copied: text, an image, a file list and a format of its own
  auto run_input_helper = [&](const std::string& command) {
    ChildProcess helper(nalfor::test_support::build_file("tests/output/nalfor_input_helper.exe"), {command});
    return helper.wait(std::chrono::seconds(20)).exit_code;
  };
  ASSERT_EQ(run_input_helper("set-formats"), 0);
  const std::vector<UINT> copied_formats = clipboard_formats();

  // ---- the second press once the whole phrase is in: the text lands in notepad
  std::this_thread::sleep_until(recording_since + std::chrono::milliseconds(static_cast<int>(phrase_s * 1000) + 300));
  press_alt_space();
  ASSERT_TRUE(wait_until([&] { return has_line(log_, "Nalfor transcribed "); }, 60s));
  ASSERT_TRUE(wait_until([&] { return has_line(log_, "Nalfor transcription inserted ("); }, 10s))
      << "the phrase gave no text to insert";
  std::vector<nalfor::storage::HistoryEntry> entries;
  ASSERT_TRUE(wait_until(
      [&] { return !(entries = nalfor::storage::load_history(dir_ / "config" / "history.json")).empty(); }, 5s));
  const std::string newest = nalfor::storage::history_entry_text(entries.front());
  EXPECT_FALSE(newest.empty());
  std::string in_notepad;
  EXPECT_TRUE(wait_until([&] { return (in_notepad = narrow(window_text(edit))) == newest; }, 5s))
      << "notepad holds \"" << in_notepad << "\", history \"" << newest << "\"";
  EXPECT_TRUE(wait_until([&] { return !IsWindowVisible(overlay); }, 5s)) << "the overlay stayed after the insertion";
  // Once notepad has read the text, the clipboard holds exactly what was copied, byte for byte.
  EXPECT_TRUE(wait_until([&] { return run_input_helper("expect-formats") == 0; }, 8s))
      << "the clipboard did not come back";
  EXPECT_EQ(clipboard_formats(), copied_formats);

  // ---- the tray menu from a right click on the icon
  HWND tray_window = FindWindowW(L"NalforTrayWindow", L"nalfor");
  ASSERT_NE(tray_window, nullptr);
  const std::optional<POINT> icon = tray_icon_position();
  POINT click_at{};
  if (icon) {
    click_at = *icon;
    SetCursorPos(click_at.x, click_at.y);
  } else {
    GetCursorPos(&click_at);
  }
  const bool autostart = [] {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Run", 0, KEY_READ, &key))
      return false;
    wchar_t value[512] = {};
    DWORD size = sizeof value;
    const bool set =
        RegQueryValueExW(key, L"Nalfor", nullptr, nullptr, reinterpret_cast<BYTE*>(value), &size) == 0 && value[0] != 0;
    RegCloseKey(key);
    return set;
  }();
  const std::vector<MenuItem> expected = expected_main_menu(autostart);
  // The menu of another process can't be read under Wine (its handle is
  // refused), so the rows are checked by their picture: the same rows shown by
  // this process, at the same place, must look the same pixel for pixel. A
  // single changed word must not.
  const Shot reference = picture_of_own_menu(expected, click_at);
  ASSERT_GT(reference.width, 0) << "the test's own menu did not show";
  std::vector<MenuItem> wrong = expected;
  wrong.back().text = "Exit";
  EXPECT_NE(picture_of_own_menu(wrong, click_at), reference);

  HWND popup = nullptr;
  auto menu_open = [&](std::chrono::milliseconds limit) {
    return wait_until([&] { return (popup = find_window(L"#32768", nalfor_pid, true)) != nullptr; }, limit);
  };
  bool opened = false;
  if (icon) {
    right_click(click_at);
    opened = menu_open(5s);
  }
  if (!opened) {
    // No icon to click (or another program's icon was hit): the message the
    // shell sends to the icon's window for a right click.
    std::cout << "the right click reaches the icon's window as the shell's message\n";
    PostMessageW(tray_window, WM_APP + 1, 1, MAKELPARAM(WM_CONTEXTMENU, 1));
    opened = menu_open(10s);
  }
  ASSERT_TRUE(opened) << "no menu opened";
  HMENU menu = reinterpret_cast<HMENU>(SendMessageW(popup, MN_GETHMENU, 0, 0));
  if (menu != nullptr && GetMenuItemCount(menu) > 0) {
    std::vector<std::string> rows, want;
    for (int i = 0; i < GetMenuItemCount(menu); ++i) {
      wchar_t text[256] = {};
      GetMenuStringW(menu, static_cast<UINT>(i), text, 256, MF_BYPOSITION);
      rows.push_back(GetMenuState(menu, static_cast<UINT>(i), MF_BYPOSITION) & MF_SEPARATOR ? "---" : narrow(text));
    }
    for (const auto& item : expected) want.push_back(item.separator ? "---" : item.text);
    EXPECT_EQ(rows, want);
  }
  Shot shown;
  const bool same = wait_until(
      [&] {
        RECT area{};
        GetWindowRect(popup, &area);
        shown = capture(area);
        return shown == reference;
      },
      10s);
  EXPECT_TRUE(same) << "the tray menu does not show the expected rows (pictures kept in " << narrow(dir_.wstring())
                    << ")";
  if (!same) {
    save_picture(shown, dir_ / "tray-menu.ppm");
    save_picture(reference, dir_ / "expected-menu.ppm");
  }

  // ---- Quit, the last row
  ASSERT_TRUE(IsWindow(popup));
  for (WPARAM key : {VK_UP, VK_RETURN}) PostMessageW(popup, WM_KEYDOWN, key, 0);
  const auto ended = nalfor_->wait(30s);
  EXPECT_EQ(ended.exit_code, 0);
  EXPECT_TRUE(has_line(log_, "Nalfor quitting"));
  EXPECT_EQ(FindWindowW(L"NalforTrayWindow", L"nalfor"), nullptr);
}

// "hotkey_mode": "hold": the phrase is recorded while Alt+Space is held, the
// keyboard's auto-repeat in between restarts nothing, and the release puts
// the text into notepad.
TEST_F(NalforExe, HoldModeDictatesWhileTheShortcutIsHeld) {
  std::ofstream(dir_ / "config" / "settings.json") << R"({"model": "tiny", "threads": 2, "hotkey_mode": "hold"})";
  open_notepad();
  ASSERT_FALSE(HasFatalFailure());
  start_nalfor();
  ASSERT_FALSE(HasFatalFailure());

  send_keys({{VK_MENU, true}, {VK_SPACE, true}});
  ASSERT_TRUE(wait_until([&] { return has_line(log_, "Nalfor recording started (device: test wav/default)"); }, 10s));
  const auto recording_since = std::chrono::steady_clock::now();
  const auto phrase_end =
      recording_since + std::chrono::milliseconds(static_cast<int>(wav_seconds(phrase_) * 1000) + 300);
  while (std::chrono::steady_clock::now() < phrase_end) {
    Sleep(100);
    send_keys({{VK_SPACE, true}});  // auto-repeat
  }
  EXPECT_FALSE(has_line(log_, "Nalfor transcribed ")) << "the recording stopped while the keys were held";
  send_keys({{VK_SPACE, false}, {VK_MENU, false}});
  ASSERT_TRUE(wait_until([&] { return has_line(log_, "Nalfor transcription inserted ("); }, 60s))
      << "the phrase gave no text to insert";
  std::vector<nalfor::storage::HistoryEntry> entries;
  ASSERT_TRUE(wait_until(
      [&] { return !(entries = nalfor::storage::load_history(dir_ / "config" / "history.json")).empty(); }, 5s));
  EXPECT_EQ(entries.size(), 1u);
  const std::string newest = nalfor::storage::history_entry_text(entries.front());
  std::string in_notepad;
  EXPECT_TRUE(wait_until([&] { return (in_notepad = narrow(window_text(notepad_edit_))) == newest; }, 5s))
      << "notepad holds \"" << in_notepad << "\", history \"" << newest << "\"";
  const std::string log = nalfor::test_support::read_file(log_);
  auto count = [&log](const std::string& text) {
    std::size_t n = 0;
    for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("Nalfor debug: recording start (hold)"), 1u);
  EXPECT_EQ(count("Nalfor debug: hotkey released"), 1u);
}

}  // namespace
