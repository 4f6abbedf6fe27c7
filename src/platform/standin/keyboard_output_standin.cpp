/*
 * Applies batches of key strokes to one text field, a set of held keys and a foreground target.
 * send runs the trace, then a pending failure, then records the batch and applies the accepted
 * strokes unless the target is elevated. Pastes read the clipboard at once or are counted until
 * deliver_paste. One mutex guards this state, and the methods ending in _locked expect it to be
 * held.
 */
#include "platform/standin/keyboard_output_standin.h"

#include <algorithm>
#include <stdexcept>

#include "platform/standin/clipboard_standin.h"

namespace nalfor::platform {

KeyboardOutputStandin::KeyboardOutputStandin(ClipboardStandin* clipboard) : clipboard_(clipboard) {}

std::u16string KeyboardOutputStandin::field() const {
  std::lock_guard lock(mutex_);
  return field_;
}

void KeyboardOutputStandin::clear_field() {
  std::lock_guard lock(mutex_);
  field_.clear();
}

void KeyboardOutputStandin::hold(Key key, bool down) {
  std::lock_guard lock(mutex_);
  if (down)
    down_.insert(key);
  else
    down_.erase(key);
}

void KeyboardOutputStandin::set_target(InputTarget target) {
  std::lock_guard lock(mutex_);
  target_ = std::move(target);
}

void KeyboardOutputStandin::accept_at_most(std::optional<std::size_t> n) {
  std::lock_guard lock(mutex_);
  limit_ = n;
}

void KeyboardOutputStandin::fail_next(std::string message) {
  std::lock_guard lock(mutex_);
  failure_ = std::move(message);
}

void KeyboardOutputStandin::defer_paste(bool deferred) {
  std::lock_guard lock(mutex_);
  // Switching this off does not carry out pastes already counted; they still wait for
  // deliver_paste.
  defer_paste_ = deferred;
}

void KeyboardOutputStandin::deliver_paste() {
  std::lock_guard lock(mutex_);
  // The clipboard is read now, not when the chord came, so two waiting pastes both insert what it
  // holds at this time.
  for (; pending_pastes_ > 0; --pending_pastes_) paste_locked();
}

std::vector<std::vector<KeyStroke>> KeyboardOutputStandin::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

void KeyboardOutputStandin::on_call(std::function<void(std::size_t)> trace) {
  std::lock_guard lock(mutex_);
  trace_ = std::move(trace);
}

void KeyboardOutputStandin::paste_locked() {
  if (!clipboard_) return;
  if (auto text = clipboard_->paste_text()) field_ += *text;
}

void KeyboardOutputStandin::apply_locked(const KeyStroke& stroke) {
  // Key::none marks a typed code unit; it is added on the down stroke only, so a down and up pair
  // types it once.
  if (stroke.key == Key::none) {
    if (!stroke.up) field_.push_back(stroke.unit);
    return;
  }
  if (stroke.up) {
    down_.erase(stroke.key);
    return;
  }
  down_.insert(stroke.key);
  // Tested after the insert and against the shared set, so a modifier held through hold() counts
  // like one sent in the batch.
  const bool paste =
      (stroke.key == Key::v && down_.count(Key::control)) || (stroke.key == Key::insert && down_.count(Key::shift));
  if (stroke.key == Key::enter) {
    field_.push_back(u'\n');
  } else if (paste) {
    if (defer_paste_)
      ++pending_pastes_;
    else
      paste_locked();
  }
}

std::size_t KeyboardOutputStandin::send(std::span<const KeyStroke> strokes) {
  std::function<void(std::size_t)> trace;
  {
    std::lock_guard lock(mutex_);
    trace = trace_;
  }
  // Runs unlocked so that the trace can call methods of this object, such as hold or set_target,
  // and affect this very batch.
  if (trace) trace(strokes.size());
  std::lock_guard lock(mutex_);
  if (failure_) {
    const std::string message = *failure_;
    failure_.reset();
    throw std::runtime_error(message);
  }
  calls_.emplace_back(strokes.begin(), strokes.end());
  // With five strokes and a limit of three, three are applied and 3 is returned. An elevated
  // target gives the same count but changes neither the field nor the held keys.
  const std::size_t accepted = limit_ ? std::min(strokes.size(), *limit_) : strokes.size();
  // A window of a higher integrity level never sees them, and nobody says so.
  if (!target_.elevated)
    for (std::size_t i = 0; i < accepted; ++i) apply_locked(strokes[i]);
  return accepted;
}

bool KeyboardOutputStandin::is_down(Key key) {
  std::lock_guard lock(mutex_);
  return down_.count(key) != 0;
}

InputTarget KeyboardOutputStandin::target() {
  std::lock_guard lock(mutex_);
  return target_;
}

}  // namespace nalfor::platform
