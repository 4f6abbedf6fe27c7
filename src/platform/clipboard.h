#pragma once
// The desktop's clipboard and the global memory blocks that carry its data,
// one Win32 call per member (OpenClipboard, GetClipboardData, GlobalAlloc, ...).
// The caller owns the order of the calls, exactly as with the Win32 functions.
#include <cstddef>
#include <memory>

namespace nalfor::platform {

class Clipboard {
 public:
  // An HGLOBAL: a movable global memory block.
  using Handle = void*;

  virtual ~Clipboard() = default;

  // OpenClipboard(NULL): false while another window or thread holds it open.
  virtual bool open() = 0;
  virtual bool close() = 0;
  virtual bool empty() = 0;
  virtual bool is_format_available(unsigned format) = 0;
  // The clipboard's block for the format (owned by the system), or nullptr.
  virtual Handle get_data(unsigned format) = 0;
  // Hands the block to the system; nullptr on failure (the block then stays the caller's).
  virtual Handle set_data(unsigned format, Handle block) = 0;

  virtual Handle global_alloc(unsigned flags, std::size_t bytes) = 0;
  virtual void* global_lock(Handle block) = 0;
  virtual bool global_unlock(Handle block) = 0;
  virtual std::size_t global_size(Handle block) = 0;
  // GlobalFree: nullptr on success.
  virtual Handle global_free(Handle block) = 0;
};

std::unique_ptr<Clipboard> make_system_clipboard();

}  // namespace nalfor::platform
