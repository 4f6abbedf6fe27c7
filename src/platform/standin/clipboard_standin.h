#pragma once
// An in-process clipboard with Win32's rules: it must be open to be emptied,
// read or written; data lives in movable memory blocks that belong to the
// program until SetClipboardData hands them over; another owner can keep it
// busy. Tests read and change it directly, as another program would.
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/clipboard.h"

namespace nalfor::platform {

class ClipboardStandin final : public Clipboard {
 public:
  static constexpr unsigned kUnicodeText = 13;
  static constexpr unsigned kBitmap = 2;

  // --- another program's view
  // The clipboard's Unicode text up to the first NUL, or nothing.
  std::optional<std::u16string> unicode_text() const;
  // Replaces the whole content with one Unicode text.
  void put_unicode_text(const std::u16string& text);
  // Replaces the whole content with one block of another format (an image, ...).
  void put_format(unsigned format, std::vector<std::uint8_t> bytes);
  void clear();
  // What another application's paste reads: nothing while the clipboard is open
  // or busy (its OpenClipboard would fail), otherwise the Unicode text.
  std::optional<std::u16string> paste_text() const;
  std::set<unsigned> formats() const;
  // The next n OpenClipboard calls fail, as while another program holds it.
  void busy_for(int n);
  // Another program keeps it open until called with false.
  void hold_open(bool held);
  // Allocation, locking or SetClipboardData fail from now on.
  void fail_alloc(bool fail);
  void fail_lock(bool fail);
  void fail_set(bool fail);
  // Each Win32-level call, as a short word ("open", "close", "empty", ...).
  void on_call(std::function<void(const std::string&)> trace);

  // --- this program's footprint
  bool is_open() const;
  int open_attempts() const;
  // Blocks that the program allocated, neither handed over nor freed.
  int program_blocks() const;
  // Blocks currently locked.
  int locked_blocks() const;

  // --- Clipboard
  bool open() override;
  bool close() override;
  bool empty() override;
  bool is_format_available(unsigned format) override;
  Handle get_data(unsigned format) override;
  Handle set_data(unsigned format, Handle block) override;
  Handle global_alloc(unsigned flags, std::size_t bytes) override;
  void* global_lock(Handle block) override;
  bool global_unlock(Handle block) override;
  std::size_t global_size(Handle block) override;
  Handle global_free(Handle block) override;

 private:
  struct Block {
    std::vector<std::uint8_t> bytes;
    int locks = 0;
    bool system = false;  // handed to the clipboard
  };
  Block* find_locked(Handle block);
  void trace(const char* what) const;
  std::uintptr_t new_block_locked(std::vector<std::uint8_t> bytes, bool system);
  void drop_content_locked();

  mutable std::mutex mutex_;
  std::map<std::uintptr_t, Block> blocks_;
  std::uintptr_t next_handle_ = 0x1000;
  std::map<unsigned, std::uintptr_t> content_;
  bool open_ = false;
  bool held_ = false;
  int busy_ = 0;
  int attempts_ = 0;
  bool fail_alloc_ = false, fail_lock_ = false, fail_set_ = false;
  std::function<void(const std::string&)> trace_;
};

}  // namespace nalfor::platform
