/*
 * Turns SendInput records into the text of one field and a set of keys that are down. send_input
 * runs the trace, then a pending failure, then records the call and applies the accepted records
 * in order. Keys held by a test and keys sent as records share one set, so a physically held Ctrl
 * also turns a sent V into a paste.
 */
#include "platform/standin/keyboard_input_standin.h"

#include <algorithm>
#include <stdexcept>

#include "platform/standin/clipboard_standin.h"

namespace nalfor::platform {
namespace {
constexpr std::uint32_t kTypeKeyboard = 1;
constexpr std::uint32_t kKeyUp = 0x0002;
constexpr std::uint32_t kUnicode = 0x0004;
constexpr int kControl = 0x11, kLControl = 0xA2, kRControl = 0xA3;
constexpr int kReturn = 0x0D, kV = 0x56;
}  // namespace

KeyboardInputStandin::KeyboardInputStandin(ClipboardStandin* clipboard) : clipboard_(clipboard) {}

std::u16string KeyboardInputStandin::field() const {
  std::lock_guard lock(mutex_);
  return field_;
}

void KeyboardInputStandin::clear_field() {
  std::lock_guard lock(mutex_);
  field_.clear();
}

void KeyboardInputStandin::hold(int vk, bool down) {
  std::lock_guard lock(mutex_);
  if (down)
    down_.insert(vk);
  else
    down_.erase(vk);
}

void KeyboardInputStandin::accept_at_most(std::optional<unsigned> n) {
  std::lock_guard lock(mutex_);
  limit_ = n;
}

void KeyboardInputStandin::fail_next(std::string message) {
  std::lock_guard lock(mutex_);
  failure_ = std::move(message);
}

std::vector<std::vector<INPUT>> KeyboardInputStandin::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

void KeyboardInputStandin::on_call(std::function<void(std::size_t)> trace) {
  std::lock_guard lock(mutex_);
  trace_ = std::move(trace);
}

void KeyboardInputStandin::apply_locked(const INPUT& input) {
  if (input.type != kTypeKeyboard) return;
  const KEYBDINPUT& key = input.u.ki;
  const bool up = (key.dwFlags & kKeyUp) != 0;
  if (key.dwFlags & kUnicode) {
    // One UTF-16 unit is added per key-down, so a character outside the basic plane arrives as two
    // records and its key-ups add nothing.
    if (!up) field_.push_back(static_cast<char16_t>(key.wScan));
    return;
  }
  if (up) {
    down_.erase(key.wVk);
    return;
  }
  down_.insert(key.wVk);
  // The set stores codes exactly as given, so the general, left and right Ctrl codes must each be
  // looked up.
  const bool ctrl = down_.count(kControl) || down_.count(kLControl) || down_.count(kRControl);
  if (key.wVk == kReturn) {
    field_.push_back(u'\n');
  } else if (key.wVk == kV && ctrl && clipboard_) {
    if (auto text = clipboard_->paste_text()) field_ += *text;
  }
}

unsigned KeyboardInputStandin::send_input(unsigned count, const INPUT* inputs, int size) {
  std::function<void(std::size_t)> trace;
  {
    std::lock_guard lock(mutex_);
    trace = trace_;
  }
  // Called without the lock, so the trace may use this object, for instance to read the field or
  // hold a key.
  if (trace) trace(count);
  std::lock_guard lock(mutex_);
  if (failure_) {
    const std::string message = *failure_;
    failure_.reset();
    throw std::runtime_error(message);
  }
  // Recorded in full before any cut: with six records and a limit of four, calls() shows six, four
  // take effect and 4 is returned. A call that threw is not recorded.
  calls_.emplace_back(inputs, inputs + count);
  if (size != static_cast<int>(sizeof(INPUT))) return 0;
  const unsigned accepted = limit_ ? std::min(count, *limit_) : count;
  for (unsigned i = 0; i < accepted; ++i) apply_locked(inputs[i]);
  return accepted;
}

std::int16_t KeyboardInputStandin::get_async_key_state(int vk) {
  std::lock_guard lock(mutex_);
  // Bit 15 means the key is down, which makes the result negative as a signed 16-bit value.
  return down_.count(vk) ? static_cast<std::int16_t>(0x8000) : std::int16_t{0};
}

}  // namespace nalfor::platform
