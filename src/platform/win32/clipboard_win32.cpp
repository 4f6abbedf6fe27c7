// The clipboard through user32: sessions opened for a hidden window of ours, so
// that data can be promised and handed over in WM_RENDERFORMAT on that window's
// own thread. Memory-block formats travel as their bytes; enhanced metafiles
// and metafile pictures through their own copy functions; bitmaps and palettes
// are left to the forms the system makes from a device-independent bitmap.
#include <windows.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/clipboard.h"
#include "platform/win32/utf.h"

namespace nalfor::platform {
namespace {

// The window that owns what we put on the clipboard, with its message loop on
// a thread of its own; it lives as long as the process.
class OwnerWindow {
 public:
  // The first call creates the window and its thread; a function-local static is initialised once,
  // so concurrent callers get the same one.
  static OwnerWindow& get() {
    static OwnerWindow* window = new OwnerWindow;  // never destroyed: its thread may outlive static destructors
    return *window;
  }

  // Null when the window could not be created. It needs no lock: the constructor returns only
  // after run has stored the handle, and nothing changes it later.
  HWND hwnd() const { return hwnd_; }

  // Keeps the data until the window is asked for the format; a later promise for the same format
  // replaces it. Clearing rendered_ makes rendered_at answer nothing until a promised format is
  // handed over again.
  void promise(unsigned format, ClipboardBytes data) {
    std::lock_guard lock(mutex_);
    pending_[format] = std::move(data);
    rendered_ = false;
  }

  // After a reader had the data handed over: the sequence number as it stands,
  // as long as the content is still ours (anyone else's write takes the
  // ownership), and 0 otherwise.
  std::optional<std::uint32_t> rendered_at() {
    std::lock_guard lock(mutex_);
    // Nothing has been handed over since the latest promise, which callers can tell apart from the
    // 0 for lost ownership.
    if (!rendered_) return std::nullopt;
    return ::GetClipboardOwner() == hwnd_ ? ::GetClipboardSequenceNumber() : 0;
  }

 private:
  OwnerWindow() {
    // Windows delivers a window's messages to the thread that created it, so run both creates the
    // window and pumps its messages.
    std::thread([this] { run(); }).detach();
    std::unique_lock lock(mutex_);
    // Waits for the flag and not for the handle: a failed creation leaves the handle null, and
    // waiting for it would block forever.
    started_.wait(lock, [this] { return started_flag_; });
  }

  void run() {
    static const wchar_t* const kClass = L"NalforClipboardOwner";
    WNDCLASSEXW cls{};
    cls.cbSize = sizeof(cls);
    cls.lpfnWndProc = &OwnerWindow::proc;
    cls.hInstance = ::GetModuleHandleW(nullptr);
    cls.lpszClassName = kClass;
    ::RegisterClassExW(&cls);
    // HWND_MESSAGE makes a message-only window, which is never visible and receives no broadcasts.
    HWND hwnd = ::CreateWindowExW(0, kClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, cls.hInstance, nullptr);
    // proc finds the object through this slot. Messages sent during creation arrive before it is
    // set and go to DefWindowProcW.
    if (hwnd) ::SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    {
      std::lock_guard lock(mutex_);
      hwnd_ = hwnd;
      started_flag_ = true;
    }
    started_.notify_all();
    if (!hwnd) return;
    // GetMessageW returns 0 for WM_QUIT and -1 on an error, so the loop below ends on both.
    MSG msg;
    while (::GetMessageW(&msg, nullptr, 0, 0) > 0) ::DispatchMessageW(&msg);
  }

  static LRESULT CALLBACK proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    auto* self = reinterpret_cast<OwnerWindow*>(::GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (self) {
      switch (message) {
        // The reader asking for the data has the clipboard open already, so render sets the data
        // without opening it.
        case WM_RENDERFORMAT:
          self->render(static_cast<unsigned>(wparam));
          return 0;
        case WM_RENDERALLFORMATS:
          // We are going away: whatever is still promised is handed over now.
          if (::OpenClipboard(hwnd)) {
            // Another program may have taken the clipboard before it was opened here, so ownership
            // is checked before anything is written.
            if (::GetClipboardOwner() == hwnd) self->render_all();
            ::CloseClipboard();
          }
          return 0;
        // Sent when the clipboard is emptied, by us or by another program; the promises can't be
        // asked for after that.
        case WM_DESTROYCLIPBOARD: {
          std::lock_guard lock(self->mutex_);
          self->pending_.clear();
          return 0;
        }
        default:
          break;
      }
    }
    return ::DefWindowProcW(hwnd, message, wparam, lparam);
  }

  // Copies one promise into a movable global block and passes it to the system. A format that
  // isn't pending is ignored and leaves rendered_ as it was.
  void render(unsigned format) {
    std::lock_guard lock(mutex_);
    auto it = pending_.find(format);
    if (it == pending_.end()) return;
    if (HGLOBAL block = ::GlobalAlloc(GMEM_MOVEABLE, it->second.size())) {
      if (void* data = ::GlobalLock(block)) {
        std::memcpy(data, it->second.data(), it->second.size());
        ::GlobalUnlock(block);
        // On success the system owns the block, and the null keeps the GlobalFree below away from
        // it; on failure it is still ours to free.
        if (::SetClipboardData(format, block)) block = nullptr;
      }
      if (block) ::GlobalFree(block);
    }
    pending_.erase(it);
    rendered_ = true;
  }

  void render_all() {
    std::vector<unsigned> formats;
    {
      // The keys are copied first because render locks mutex_ itself and erases from the map that
      // would be walked here.
      std::lock_guard lock(mutex_);
      for (const auto& [format, data] : pending_) formats.push_back(format);
    }
    for (unsigned format : formats) render(format);
  }

  // Guards the start-up handshake and the promises, which callers share with the window's thread.
  std::mutex mutex_;
  std::condition_variable started_;
  bool started_flag_ = false;
  HWND hwnd_ = nullptr;
  std::map<unsigned, ClipboardBytes> pending_;
  bool rendered_ = false;
};

// Formats whose handle isn't a plain block of bytes, or whose content only its owner understands.
// read and size turn them away before asking the clipboard for anything.
bool is_gdi_format(unsigned format) {
  return format == CF_BITMAP || format == CF_PALETTE || format == CF_DSPBITMAP || format == CF_DSPENHMETAFILE ||
         format == CF_DSPMETAFILEPICT || format == CF_OWNERDISPLAY ||
         (format >= CF_PRIVATEFIRST && format <= CF_PRIVATELAST) ||
         (format >= CF_GDIOBJFIRST && format <= CF_GDIOBJLAST);
}

// A metafile picture as bytes: mapping mode and extents, then the metafile's bits.
struct PictureHeader {
  // Three 4-byte fields make a 12-byte header, so 100 bytes of metafile bits travel as 112 bytes.
  std::int32_t mm, x_ext, y_ext;
};

std::optional<ClipboardBytes> block_bytes(HANDLE handle) {
  // GlobalSize can exceed the size asked for at allocation, so the copy may carry extra bytes at
  // its end.
  const SIZE_T size = ::GlobalSize(handle);
  const void* data = ::GlobalLock(handle);
  if (!data) return std::nullopt;
  ClipboardBytes bytes(static_cast<const std::uint8_t*>(data), static_cast<const std::uint8_t*>(data) + size);
  ::GlobalUnlock(handle);
  return bytes;
}

// A movable block holding the bytes, or null.
HGLOBAL new_block(const void* data, std::size_t size) {
  HGLOBAL block = ::GlobalAlloc(GMEM_MOVEABLE, size);
  if (!block) return nullptr;
  void* target = ::GlobalLock(block);
  if (!target) {
    ::GlobalFree(block);
    return nullptr;
  }
  if (size) std::memcpy(target, data, size);
  ::GlobalUnlock(block);
  return block;
}

class Win32Session final : public ClipboardSession {
 public:
  // The clipboard stays open, and closed to other programs, for as long as the session lives.
  ~Win32Session() override { ::CloseClipboard(); }

  std::vector<unsigned> formats() override {
    std::vector<unsigned> all;
    // Each call takes the previous format and returns the next; 0 starts the walk and also ends
    // it.
    for (UINT format = ::EnumClipboardFormats(0); format; format = ::EnumClipboardFormats(format))
      all.push_back(format);
    auto present = [&all](unsigned f) { return std::find(all.begin(), all.end(), f) != all.end(); };
    // With CF_BITMAP, CF_DIB and CF_PALETTE present, only CF_DIB is listed. Without a
    // device-independent bitmap the other two stay in the list, though read returns nothing for
    // them.
    const bool dib = present(CF_DIB) || present(CF_DIBV5);
    std::vector<unsigned> listed;
    for (unsigned format : all) {
      // Made by the system from the device-independent bitmap, or from the enhanced metafile.
      if (dib && (format == CF_BITMAP || format == CF_PALETTE)) continue;
      if (format == CF_METAFILEPICT && present(CF_ENHMETAFILE)) continue;
      listed.push_back(format);
    }
    return listed;
  }

  std::optional<ClipboardBytes> read(unsigned format) override {
    if (is_gdi_format(format)) return std::nullopt;
    // The handle belongs to the clipboard, so it is copied from and never freed here. If the
    // format was only promised, this call makes its owner render it first.
    HANDLE handle = ::GetClipboardData(format);
    if (!handle) return std::nullopt;
    if (format == CF_ENHMETAFILE) {
      auto metafile = static_cast<HENHMETAFILE>(handle);
      // Without a buffer the function returns the size needed; the second call fills the bytes.
      ClipboardBytes bytes(::GetEnhMetaFileBits(metafile, 0, nullptr));
      if (bytes.empty() || ::GetEnhMetaFileBits(metafile, static_cast<UINT>(bytes.size()), bytes.data()) == 0)
        return std::nullopt;
      return bytes;
    }
    if (format == CF_METAFILEPICT) {
      const auto* picture = static_cast<const METAFILEPICT*>(::GlobalLock(handle));
      if (!picture) return std::nullopt;
      const PictureHeader header{picture->mm, picture->xExt, picture->yExt};
      const UINT bits = ::GetMetaFileBitsEx(picture->hMF, 0, nullptr);
      ClipboardBytes bytes(sizeof header + bits);
      std::memcpy(bytes.data(), &header, sizeof header);
      // A count of 0 skips the second call. The outcome is kept in ok so that the block is
      // unlocked before either return.
      const bool ok = bits && ::GetMetaFileBitsEx(picture->hMF, bits, bytes.data() + sizeof header) != 0;
      ::GlobalUnlock(handle);
      if (!ok) return std::nullopt;
      return bytes;
    }
    return block_bytes(handle);
  }

  // Measures a format without copying its bytes, though asking for the handle still makes an owner
  // render promised data. For CF_METAFILEPICT the answer is the 12-byte header alone, less than
  // read returns.
  std::size_t size(unsigned format) override {
    if (is_gdi_format(format)) return 0;
    HANDLE handle = ::GetClipboardData(format);
    if (!handle) return 0;
    if (format == CF_ENHMETAFILE) return ::GetEnhMetaFileBits(static_cast<HENHMETAFILE>(handle), 0, nullptr);
    if (format == CF_METAFILEPICT) return sizeof(PictureHeader);  // the bits are counted when read
    return ::GlobalSize(handle);
  }

  // Makes the window that opened the clipboard its owner. It has to come before write_on_demand:
  // emptying sends WM_DESTROYCLIPBOARD to the previous owner, and if that is our window, its
  // pending promises are dropped.
  void empty() override { ::EmptyClipboard(); }

  // Replaces nothing but the given format. Once SetClipboardData succeeds the system owns the
  // handle and it must not be freed; until then each failure path frees what was made.
  bool write(unsigned format, const ClipboardBytes& data) override {
    if (format == CF_ENHMETAFILE) {
      HENHMETAFILE metafile = ::SetEnhMetaFileBits(static_cast<UINT>(data.size()), data.data());
      if (!metafile) return false;
      if (::SetClipboardData(format, metafile)) return true;
      ::DeleteEnhMetaFile(metafile);
      return false;
    }
    if (format == CF_METAFILEPICT) {
      // Shorter data can't hold the header, and the size subtraction below would wrap around.
      if (data.size() < sizeof(PictureHeader)) return false;
      PictureHeader header;
      std::memcpy(&header, data.data(), sizeof header);
      HMETAFILE metafile =
          ::SetMetaFileBitsEx(static_cast<UINT>(data.size() - sizeof header), data.data() + sizeof header);
      if (!metafile) return false;
      // The block holds this struct, which in turn holds the metafile's handle, so a failure
      // leaves two separate objects to free.
      const METAFILEPICT picture{header.mm, header.x_ext, header.y_ext, metafile};
      HGLOBAL block = new_block(&picture, sizeof picture);
      if (block && ::SetClipboardData(format, block)) return true;
      if (block) ::GlobalFree(block);
      ::DeleteMetaFile(metafile);
      return false;
    }
    HGLOBAL block = new_block(data.data(), data.size());
    if (!block) return false;
    if (::SetClipboardData(format, block)) return true;  // the block is the system's now
    ::GlobalFree(block);
    return false;
  }

  bool write_on_demand(unsigned format, ClipboardBytes data) override {
    // Stored before the format is announced, so that a WM_RENDERFORMAT finds the data.
    OwnerWindow::get().promise(format, std::move(data));
    // A promise succeeds with a null result: only the error code tells.
    ::SetLastError(ERROR_SUCCESS);
    ::SetClipboardData(format, nullptr);
    return ::GetLastError() == ERROR_SUCCESS;
  }
};

class Win32Clipboard final : public Clipboard {
 public:
  std::unique_ptr<ClipboardSession> try_open() override {
    // Opening fails while another window has the clipboard open; the null result lets the caller
    // try again. Passing our window here is what routes later render requests to it.
    if (!::OpenClipboard(OwnerWindow::get().hwnd())) return nullptr;
    return std::make_unique<Win32Session>();
  }
  std::uint32_t sequence_number() override { return ::GetClipboardSequenceNumber(); }
  std::optional<std::uint32_t> rendered_at() override { return OwnerWindow::get().rendered_at(); }
  unsigned unicode_text_format() override { return CF_UNICODETEXT; }
  unsigned register_format(std::string_view name) override {
    // Registering a name again returns the same number, in other programs too, which is how they
    // agree on a custom format.
    return ::RegisterClipboardFormatW(win32::widen(name).c_str());
  }
  std::string format_name(unsigned format) override {
    static const std::map<unsigned, const char*> kNames = {
        {CF_TEXT, "CF_TEXT"},
        {CF_BITMAP, "CF_BITMAP"},
        {CF_METAFILEPICT, "CF_METAFILEPICT"},
        {CF_SYLK, "CF_SYLK"},
        {CF_DIF, "CF_DIF"},
        {CF_TIFF, "CF_TIFF"},
        {CF_OEMTEXT, "CF_OEMTEXT"},
        {CF_DIB, "CF_DIB"},
        {CF_PALETTE, "CF_PALETTE"},
        {CF_PENDATA, "CF_PENDATA"},
        {CF_RIFF, "CF_RIFF"},
        {CF_WAVE, "CF_WAVE"},
        {CF_UNICODETEXT, "CF_UNICODETEXT"},
        {CF_ENHMETAFILE, "CF_ENHMETAFILE"},
        {CF_HDROP, "CF_HDROP"},
        {CF_LOCALE, "CF_LOCALE"},
        {CF_DIBV5, "CF_DIBV5"},
        {CF_OWNERDISPLAY, "CF_OWNERDISPLAY"},
        {CF_DSPTEXT, "CF_DSPTEXT"},
        {CF_DSPBITMAP, "CF_DSPBITMAP"},
        {CF_DSPMETAFILEPICT, "CF_DSPMETAFILEPICT"},
        {CF_DSPENHMETAFILE, "CF_DSPENHMETAFILE"},
    };
    // Predefined formats come from the table because GetClipboardFormatNameW knows only registered
    // ones.
    if (auto it = kNames.find(format); it != kNames.end()) return it->second;
    wchar_t name[256];
    const int length = ::GetClipboardFormatNameW(format, name, 256);
    if (length > 0) return win32::narrow(std::wstring_view(name, static_cast<std::size_t>(length)));
    // A number with no name at all is shown as itself: format 513 becomes "#513".
    return "#" + std::to_string(format);
  }
};

}  // namespace

std::unique_ptr<Clipboard> make_system_clipboard() { return std::make_unique<Win32Clipboard>(); }

}  // namespace nalfor::platform
