/*
 * Imitates system-wide hotkeys and per-thread message queues inside one process. A thread
 * registers chords and then serves its queue in run_message_loop, while a test presses chords,
 * posts messages or provokes failures from another thread. One mutex guards all the state, and
 * changed_ wakes both waiting loops and stalled registrations. Threads are known by small numbers
 * handed out at first use, which tie registrations, queues and names together.
 */
#include "platform/standin/hotkey_registrar_standin.h"

namespace nalfor::platform {
namespace {
// Only these bits of the modifiers belong to a chord's key, so 0x4002 and 0x0002 name the same
// chord.
constexpr unsigned kModifierBits = 0x000F;
}

// The caller holds mutex_. A thread keeps the number it got on its first call.
unsigned long HotkeyRegistrarStandin::id_locked(std::thread::id thread) {
  auto [it, added] = ids_.try_emplace(thread, next_id_);
  if (added) ++next_id_;
  return it->second;
}

// Makes later registrations of the chord fail with error_code; one that already exists stays and
// still receives presses.
void HotkeyRegistrarStandin::take(unsigned modifiers, unsigned vk, unsigned long error_code) {
  std::lock_guard lock(mutex_);
  taken_[{modifiers & kModifierBits, vk}] = error_code;
}

void HotkeyRegistrarStandin::release(unsigned modifiers, unsigned vk) {
  std::lock_guard lock(mutex_);
  taken_.erase({modifiers & kModifierBits, vk});
}

bool HotkeyRegistrarStandin::deliver(unsigned modifiers, unsigned vk, bool is_repeat) {
  std::lock_guard lock(mutex_);
  auto it = registered_.find({modifiers & kModifierBits, vk});
  if (it == registered_.end()) return false;
  // The registration keeps its modifiers unmasked, so the no-repeat flag can still be tested here
  // although the key lacks it.
  if (is_repeat && (it->second.modifiers & kModNoRepeat)) return false;
  queues_[it->second.thread_id].push_back(kWmHotkey);
  changed_.notify_all();
  return true;
}

bool HotkeyRegistrarStandin::press(unsigned modifiers, unsigned vk) { return deliver(modifiers, vk, false); }
bool HotkeyRegistrarStandin::repeat(unsigned modifiers, unsigned vk) { return deliver(modifiers, vk, true); }

bool HotkeyRegistrarStandin::post(unsigned long thread_id, unsigned message) {
  std::lock_guard lock(mutex_);
  auto it = queues_.find(thread_id);
  // A thread has no queue until it registers a hotkey or enters its loop; until then a post is
  // refused, not stored.
  if (it == queues_.end()) return false;
  it->second.push_back(message);
  changed_.notify_all();
  return true;
}

void HotkeyRegistrarStandin::stall_registrations() {
  std::lock_guard lock(mutex_);
  stalled_ = true;
}

void HotkeyRegistrarStandin::resume_registrations() {
  std::lock_guard lock(mutex_);
  stalled_ = false;
  changed_.notify_all();
}

// Works once: the first loop to see the flag clears it and returns -1, ahead of messages that are
// already queued.
void HotkeyRegistrarStandin::fail_next_get_message() {
  std::lock_guard lock(mutex_);
  fail_get_ = true;
  changed_.notify_all();
}

std::map<std::pair<unsigned, unsigned>, HotkeyRegistrarStandin::Registration>
HotkeyRegistrarStandin::registrations() const {
  std::lock_guard lock(mutex_);
  return registered_;
}

std::optional<std::string> HotkeyRegistrarStandin::thread_name(unsigned long thread_id) const {
  std::lock_guard lock(mutex_);
  auto it = names_.find(thread_id);
  if (it == names_.end()) return std::nullopt;
  return it->second;
}

int HotkeyRegistrarStandin::running_loops() const {
  std::lock_guard lock(mutex_);
  return loops_;
}

int HotkeyRegistrarStandin::register_calls() const {
  std::lock_guard lock(mutex_);
  return register_calls_;
}

int HotkeyRegistrarStandin::stalled_calls() const {
  std::lock_guard lock(mutex_);
  return stalled_calls_;
}

unsigned long HotkeyRegistrarStandin::current_thread_id() {
  std::lock_guard lock(mutex_);
  return id_locked(std::this_thread::get_id());
}

void HotkeyRegistrarStandin::name_current_thread(std::string_view name) {
  std::lock_guard lock(mutex_);
  names_[id_locked(std::this_thread::get_id())] = std::string(name);
}

std::optional<unsigned long> HotkeyRegistrarStandin::register_hotkey(int /*id*/, unsigned modifiers,
                                                                     unsigned vk) {
  std::unique_lock lock(mutex_);
  ++register_calls_;
  // Counted before the wait, which releases the mutex only if it has to block, so other threads
  // see a call counted here only when it was stalled.
  ++stalled_calls_;
  changed_.wait(lock, [this] { return !stalled_; });
  --stalled_calls_;
  const unsigned long me = id_locked(std::this_thread::get_id());
  queues_.try_emplace(me);  // a user32 call gives the thread its queue
  const std::pair key{modifiers & kModifierBits, vk};
  // A chord marked by take reports its own error first; otherwise a second registration fails,
  // even from the same thread.
  if (auto it = taken_.find(key); it != taken_.end()) return it->second;
  if (registered_.count(key)) return 1409UL;
  registered_[key] = Registration{me, modifiers};
  return std::nullopt;
}

// The id plays no part: the calling thread loses all its chords, and those of other threads stay.
void HotkeyRegistrarStandin::unregister_hotkey(int /*id*/) {
  std::lock_guard lock(mutex_);
  const unsigned long me = id_locked(std::this_thread::get_id());
  for (auto it = registered_.begin(); it != registered_.end();) {
    if (it->second.thread_id == me)
      it = registered_.erase(it);
    else
      ++it;
  }
}

int HotkeyRegistrarStandin::run_message_loop(const std::function<void(unsigned message)>& on_message) {
  std::unique_lock lock(mutex_);
  const unsigned long me = id_locked(std::this_thread::get_id());
  auto& queue = queues_[me];
  ++loops_;
  // Lowers the count on each way out: quit, failure or exception. It is declared after the lock
  // and so is destroyed before the lock lets go.
  struct LoopCount {
    HotkeyRegistrarStandin* self;
    ~LoopCount() { --self->loops_; }  // runs with the lock held
  } count{this};
  for (;;) {
    changed_.wait(lock, [&] { return fail_get_ || !queue.empty(); });
    if (fail_get_) {
      fail_get_ = false;
      return -1;
    }
    const unsigned message = queue.front();
    queue.pop_front();
    // Messages queued behind the quit stay there for the thread's next loop.
    if (message == kWmQuit) return 0;
    // The handler may register, post or quit through this object, which would deadlock if the
    // mutex were still held.
    lock.unlock();
    try {
      on_message(message);
    } catch (...) {
      // Taken again before the exception leaves, because LoopCount changes loops_ while unwinding.
      lock.lock();
      throw;
    }
    lock.lock();
  }
}

bool HotkeyRegistrarStandin::post_quit(unsigned long thread_id) { return post(thread_id, kWmQuit); }

}  // namespace nalfor::platform
