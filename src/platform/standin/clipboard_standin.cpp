#include "platform/standin/clipboard_standin.h"

#include <cstring>

namespace nalfor::platform {

void ClipboardStandin::trace(const char* what) const {
  if (trace_) trace_(what);
}

std::uintptr_t ClipboardStandin::new_block_locked(std::vector<std::uint8_t> bytes, bool system) {
  const std::uintptr_t handle = next_handle_;
  next_handle_ += 0x10;
  blocks_[handle] = Block{std::move(bytes), 0, system};
  return handle;
}

void ClipboardStandin::drop_content_locked() {
  for (const auto& [format, handle] : content_) blocks_.erase(handle);
  content_.clear();
}

ClipboardStandin::Block* ClipboardStandin::find_locked(Handle block) {
  auto it = blocks_.find(reinterpret_cast<std::uintptr_t>(block));
  return it == blocks_.end() ? nullptr : &it->second;
}

std::optional<std::u16string> ClipboardStandin::unicode_text() const {
  std::lock_guard lock(mutex_);
  auto it = content_.find(kUnicodeText);
  if (it == content_.end()) return std::nullopt;
  const auto& bytes = blocks_.at(it->second).bytes;
  std::u16string text;
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    const auto unit = static_cast<char16_t>(bytes[i] | (bytes[i + 1] << 8));
    if (unit == 0) break;
    text.push_back(unit);
  }
  return text;
}

void ClipboardStandin::put_unicode_text(const std::u16string& text) {
  std::vector<std::uint8_t> bytes;
  for (char16_t unit : text) {
    bytes.push_back(static_cast<std::uint8_t>(unit & 0xFF));
    bytes.push_back(static_cast<std::uint8_t>(unit >> 8));
  }
  bytes.push_back(0);
  bytes.push_back(0);
  put_format(kUnicodeText, std::move(bytes));
}

void ClipboardStandin::put_format(unsigned format, std::vector<std::uint8_t> bytes) {
  std::lock_guard lock(mutex_);
  drop_content_locked();
  content_[format] = new_block_locked(std::move(bytes), true);
}

std::optional<std::u16string> ClipboardStandin::paste_text() const {
  {
    std::lock_guard lock(mutex_);
    if (open_ || held_ || busy_ > 0) return std::nullopt;
  }
  return unicode_text();
}

void ClipboardStandin::clear() {
  std::lock_guard lock(mutex_);
  drop_content_locked();
}

std::set<unsigned> ClipboardStandin::formats() const {
  std::lock_guard lock(mutex_);
  std::set<unsigned> result;
  for (const auto& [format, handle] : content_) result.insert(format);
  return result;
}

void ClipboardStandin::busy_for(int n) {
  std::lock_guard lock(mutex_);
  busy_ = n;
}

void ClipboardStandin::hold_open(bool held) {
  std::lock_guard lock(mutex_);
  held_ = held;
}

void ClipboardStandin::fail_alloc(bool fail) {
  std::lock_guard lock(mutex_);
  fail_alloc_ = fail;
}

void ClipboardStandin::fail_lock(bool fail) {
  std::lock_guard lock(mutex_);
  fail_lock_ = fail;
}

void ClipboardStandin::fail_set(bool fail) {
  std::lock_guard lock(mutex_);
  fail_set_ = fail;
}

void ClipboardStandin::on_call(std::function<void(const std::string&)> trace) {
  std::lock_guard lock(mutex_);
  trace_ = std::move(trace);
}

bool ClipboardStandin::is_open() const {
  std::lock_guard lock(mutex_);
  return open_;
}

int ClipboardStandin::open_attempts() const {
  std::lock_guard lock(mutex_);
  return attempts_;
}

int ClipboardStandin::program_blocks() const {
  std::lock_guard lock(mutex_);
  int n = 0;
  for (const auto& [handle, block] : blocks_)
    if (!block.system) ++n;
  return n;
}

int ClipboardStandin::locked_blocks() const {
  std::lock_guard lock(mutex_);
  int n = 0;
  for (const auto& [handle, block] : blocks_)
    if (block.locks > 0) ++n;
  return n;
}

bool ClipboardStandin::open() {
  std::lock_guard lock(mutex_);
  trace("open");
  ++attempts_;
  if (held_ || open_) return false;
  if (busy_ > 0) {
    --busy_;
    return false;
  }
  open_ = true;
  return true;
}

bool ClipboardStandin::close() {
  std::lock_guard lock(mutex_);
  trace("close");
  if (!open_) return false;
  open_ = false;
  return true;
}

bool ClipboardStandin::empty() {
  std::lock_guard lock(mutex_);
  trace("empty");
  if (!open_) return false;
  drop_content_locked();
  return true;
}

bool ClipboardStandin::is_format_available(unsigned format) {
  std::lock_guard lock(mutex_);
  return content_.count(format) != 0;
}

Clipboard::Handle ClipboardStandin::get_data(unsigned format) {
  std::lock_guard lock(mutex_);
  trace("get");
  if (!open_) return nullptr;
  auto it = content_.find(format);
  return it == content_.end() ? nullptr : reinterpret_cast<Handle>(it->second);
}

Clipboard::Handle ClipboardStandin::set_data(unsigned format, Handle block) {
  std::lock_guard lock(mutex_);
  trace("set");
  Block* b = find_locked(block);
  if (!open_ || fail_set_ || !b || b->system) return nullptr;
  if (auto old = content_.find(format); old != content_.end()) blocks_.erase(old->second);
  b->system = true;
  content_[format] = reinterpret_cast<std::uintptr_t>(block);
  return block;
}

Clipboard::Handle ClipboardStandin::global_alloc(unsigned /*flags*/, std::size_t bytes) {
  std::lock_guard lock(mutex_);
  trace("alloc");
  if (fail_alloc_) return nullptr;
  return reinterpret_cast<Handle>(new_block_locked(std::vector<std::uint8_t>(bytes), false));
}

void* ClipboardStandin::global_lock(Handle block) {
  std::lock_guard lock(mutex_);
  Block* b = find_locked(block);
  if (!b || fail_lock_) return nullptr;
  ++b->locks;
  // A zero-byte block still gives a valid address.
  return b->bytes.empty() ? static_cast<void*>(b) : static_cast<void*>(b->bytes.data());
}

bool ClipboardStandin::global_unlock(Handle block) {
  std::lock_guard lock(mutex_);
  Block* b = find_locked(block);
  if (!b || b->locks == 0) return false;
  return --b->locks > 0;
}

std::size_t ClipboardStandin::global_size(Handle block) {
  std::lock_guard lock(mutex_);
  Block* b = find_locked(block);
  return b ? b->bytes.size() : 0;
}

Clipboard::Handle ClipboardStandin::global_free(Handle block) {
  std::lock_guard lock(mutex_);
  trace("free");
  Block* b = find_locked(block);
  if (!b || b->system) return block;  // not ours to free
  blocks_.erase(reinterpret_cast<std::uintptr_t>(block));
  return nullptr;
}

}  // namespace nalfor::platform
