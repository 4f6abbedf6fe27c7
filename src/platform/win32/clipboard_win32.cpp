#include <windows.h>

#include "platform/clipboard.h"

namespace nalfor::platform {
namespace {

class Win32Clipboard final : public Clipboard {
 public:
  bool open() override { return ::OpenClipboard(nullptr) != 0; }
  bool close() override { return ::CloseClipboard() != 0; }
  bool empty() override { return ::EmptyClipboard() != 0; }
  bool is_format_available(unsigned format) override { return ::IsClipboardFormatAvailable(format) != 0; }
  Handle get_data(unsigned format) override { return ::GetClipboardData(format); }
  Handle set_data(unsigned format, Handle block) override { return ::SetClipboardData(format, block); }
  Handle global_alloc(unsigned flags, std::size_t bytes) override { return ::GlobalAlloc(flags, bytes); }
  void* global_lock(Handle block) override { return ::GlobalLock(block); }
  bool global_unlock(Handle block) override { return ::GlobalUnlock(block) != 0; }
  std::size_t global_size(Handle block) override { return ::GlobalSize(block); }
  Handle global_free(Handle block) override { return ::GlobalFree(block); }
};

}  // namespace

std::unique_ptr<Clipboard> make_system_clipboard() { return std::make_unique<Win32Clipboard>(); }

}  // namespace nalfor::platform
