// "Another program" for the Windows tests of the desktop's input side: holds
// shortcuts or the clipboard open, sends key chords, reads or writes the
// clipboard. Texts travel as hexadecimal UTF-16 units. Exit code 0 means done.
#include <windows.h>
#include <shlobj.h>

#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <string>
#include <utility>
#include <vector>

namespace {

std::wstring from_hex(const wchar_t* hex) {
  std::wstring out;
  for (std::size_t i = 0; hex[i] && hex[i + 1] && hex[i + 2] && hex[i + 3]; i += 4) {
    const wchar_t unit[5] = {hex[i], hex[i + 1], hex[i + 2], hex[i + 3], 0};
    out.push_back(static_cast<wchar_t>(std::wcstoul(unit, nullptr, 16)));
  }
  return out;
}

unsigned number(const wchar_t* text) { return static_cast<unsigned>(std::wcstoul(text, nullptr, 0)); }

// Signals ready, then waits for done (at most 20 s).
void handshake(const wchar_t* ready, const wchar_t* done) {
  HANDLE r = ::OpenEventW(EVENT_MODIFY_STATE, FALSE, ready);
  HANDLE d = ::OpenEventW(SYNCHRONIZE, FALSE, done);
  if (r) ::SetEvent(r);
  if (d)
    ::WaitForSingleObject(d, 20000);
  else
    ::Sleep(3000);  // run by hand: hold for a moment
  if (r) ::CloseHandle(r);
  if (d) ::CloseHandle(d);
}

// hold-hotkey READY DONE MODS:VK...
int hold_hotkey(int argc, wchar_t** argv) {
  for (int i = 4; i < argc; ++i) {
    const wchar_t* colon = std::wcschr(argv[i], L':');
    if (!colon) return 2;
    if (!::RegisterHotKey(nullptr, i, number(argv[i]), number(colon + 1))) {
      std::fwprintf(stderr, L"helper: %ls refused with %lu\n", argv[i], ::GetLastError());
      return 3;
    }
  }
  handshake(argv[2], argv[3]);
  return 0;
}

// send-chord VK...: every key down in order, then up in reverse.
int send_chord(int argc, wchar_t** argv) {
  std::vector<INPUT> records;
  for (int i = 2; i < argc; ++i) {
    INPUT in{};
    in.type = INPUT_KEYBOARD;
    in.ki.wVk = static_cast<WORD>(number(argv[i]));
    records.push_back(in);
  }
  for (int i = argc - 1; i >= 2; --i) {
    INPUT in{};
    in.type = INPUT_KEYBOARD;
    in.ki.wVk = static_cast<WORD>(number(argv[i]));
    in.ki.dwFlags = KEYEVENTF_KEYUP;
    records.push_back(in);
  }
  const UINT sent = ::SendInput(static_cast<UINT>(records.size()), records.data(), sizeof(INPUT));
  return sent == records.size() ? 0 : 4;
}

// send-keys +VK -VK ...: each key down (+) or up (-), in the order given.
int send_keys(int argc, wchar_t** argv) {
  std::vector<INPUT> records;
  for (int i = 2; i < argc; ++i) {
    INPUT in{};
    in.type = INPUT_KEYBOARD;
    in.ki.wVk = static_cast<WORD>(number(argv[i] + 1));
    if (argv[i][0] == L'-') in.ki.dwFlags = KEYEVENTF_KEYUP;
    records.push_back(in);
  }
  const UINT sent = ::SendInput(static_cast<UINT>(records.size()), records.data(), sizeof(INPUT));
  return sent == records.size() ? 0 : 4;
}

bool open_clipboard(HWND owner = nullptr) {
  for (int i = 0; i < 50; ++i) {
    if (::OpenClipboard(owner)) return true;
    ::Sleep(10);
  }
  return false;
}

// hold-clipboard READY DONE. Opened for a window, as programs usually do (Wine
// lets a second opener without a window in while the holder has none either).
int hold_clipboard(wchar_t** argv) {
  HWND owner =
      ::CreateWindowExW(0, L"STATIC", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, ::GetModuleHandleW(nullptr), nullptr);
  if (!open_clipboard(owner)) return 5;
  handshake(argv[2], argv[3]);
  ::CloseClipboard();
  if (owner) ::DestroyWindow(owner);
  return 0;
}

// expect-clipboard [HEX]: 0 when the clipboard's Unicode text is exactly that.
int expect_clipboard(int argc, wchar_t** argv) {
  const std::wstring want = argc > 2 ? from_hex(argv[2]) : std::wstring();
  if (!open_clipboard()) return 5;
  int result = 6;
  if (HANDLE data = ::GetClipboardData(CF_UNICODETEXT)) {
    if (const auto* text = static_cast<const wchar_t*>(::GlobalLock(data))) {
      result = want == text ? 0 : 7;
      ::GlobalUnlock(data);
    }
  }
  ::CloseClipboard();
  return result;
}

// set-clipboard [HEX]
int set_clipboard(int argc, wchar_t** argv) {
  const std::wstring text = argc > 2 ? from_hex(argv[2]) : std::wstring();
  if (!open_clipboard()) return 5;
  ::EmptyClipboard();
  const std::size_t bytes = (text.size() + 1) * sizeof(wchar_t);
  HGLOBAL block = ::GlobalAlloc(GMEM_MOVEABLE, bytes);
  int result = 8;
  if (block) {
    std::memcpy(::GlobalLock(block), text.c_str(), bytes);
    ::GlobalUnlock(block);
    if (::SetClipboardData(CF_UNICODETEXT, block))
      result = 0;
    else
      ::GlobalFree(block);
  }
  ::CloseClipboard();
  return result;
}

// The content of set-formats: text, an image, a file list and a format of our
// own, each with fixed bytes.
std::vector<std::pair<UINT, std::vector<BYTE>>> fixture_formats() {
  std::vector<std::pair<UINT, std::vector<BYTE>>> formats;
  auto bytes_of = [](const void* data, std::size_t size) {
    const auto* p = static_cast<const BYTE*>(data);
    return std::vector<BYTE>(p, p + size);
  };
  const wchar_t text[] = L"earlier text \u2713";
  formats.emplace_back(CF_UNICODETEXT, bytes_of(text, sizeof text));

  BITMAPINFOHEADER header{};
  header.biSize = sizeof header;
  header.biWidth = 2;
  header.biHeight = 2;
  header.biPlanes = 1;
  header.biBitCount = 32;
  header.biCompression = BI_RGB;
  header.biSizeImage = 16;
  std::vector<BYTE> dib = bytes_of(&header, sizeof header);
  for (BYTE b : {0x10, 0x20, 0x30, 0x00, 0x40, 0x50, 0x60, 0x00, 0x70, 0x80, 0x90, 0x00, 0xA0, 0xB0, 0xC0, 0x00})
    dib.push_back(b);
  formats.emplace_back(CF_DIB, dib);

  DROPFILES drop{};
  drop.pFiles = sizeof drop;
  drop.fWide = TRUE;
  const wchar_t files[] = L"C:\\nalfor\\a.txt\0C:\\nalfor\\b.txt\0";
  std::vector<BYTE> hdrop = bytes_of(&drop, sizeof drop);
  const std::vector<BYTE> names = bytes_of(files, sizeof files);
  hdrop.insert(hdrop.end(), names.begin(), names.end());
  formats.emplace_back(CF_HDROP, hdrop);

  std::vector<BYTE> custom;
  for (int i = 0; i < 100; ++i) custom.push_back(static_cast<BYTE>(i * 7));
  formats.emplace_back(::RegisterClipboardFormatW(L"Nalfor Test Format"), custom);
  return formats;
}

// set-formats: replaces the clipboard's content with the fixture.
int set_formats() {
  if (!open_clipboard()) return 5;
  ::EmptyClipboard();
  int result = 0;
  for (const auto& [format, bytes] : fixture_formats()) {
    HGLOBAL block = ::GlobalAlloc(GMEM_MOVEABLE, bytes.size());
    if (!block) {
      result = 8;
      continue;
    }
    std::memcpy(::GlobalLock(block), bytes.data(), bytes.size());
    ::GlobalUnlock(block);
    if (!::SetClipboardData(format, block)) {
      ::GlobalFree(block);
      result = 8;
    }
  }
  ::CloseClipboard();
  return result;
}

// expect-formats: 0 when the clipboard holds every format of the fixture with
// its bytes (a block may have been rounded up in size, never changed).
int expect_formats() {
  if (!open_clipboard()) return 5;
  int result = 0;
  for (const auto& [format, bytes] : fixture_formats()) {
    HANDLE data = ::GetClipboardData(format);
    const auto* p = data ? static_cast<const BYTE*>(::GlobalLock(data)) : nullptr;
    if (!p) {
      std::fwprintf(stderr, L"helper: format %u is missing\n", format);
      result = 6;
      continue;
    }
    if (::GlobalSize(data) < bytes.size() || std::memcmp(p, bytes.data(), bytes.size()) != 0) {
      std::fwprintf(stderr, L"helper: format %u differs\n", format);
      result = 7;
    }
    ::GlobalUnlock(data);
  }
  ::CloseClipboard();
  return result;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 2) return 2;
  const std::wstring command = argv[1];
  if (command == L"hold-hotkey" && argc >= 5) return hold_hotkey(argc, argv);
  if (command == L"send-chord" && argc >= 3) return send_chord(argc, argv);
  if (command == L"send-keys" && argc >= 3) return send_keys(argc, argv);
  if (command == L"hold-clipboard" && argc == 4) return hold_clipboard(argv);
  if (command == L"expect-clipboard" && argc <= 3) return expect_clipboard(argc, argv);
  if (command == L"set-clipboard" && argc <= 3) return set_clipboard(argc, argv);
  if (command == L"set-formats") return set_formats();
  if (command == L"expect-formats") return expect_formats();
  return 2;
}
