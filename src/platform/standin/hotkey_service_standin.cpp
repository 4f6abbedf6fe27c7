/*
 * Simulates system-wide shortcuts in memory. register_hotkey hands a Body to start_hotkey_thread,
 * and once its chord is accepted the Body is listed in the desk, where press, release and
 * fail_loops find it and queue events. The Body's loop takes these in order and runs the matching
 * action. One mutex guards the desk and the queues, and one condition variable serves loops,
 * stalled registrations and drain, so each waiter tests its own condition after a wake-up.
 */
#include "platform/standin/hotkey_service_standin.h"

#include <string>

#include "platform/hotkey_thread.h"

namespace nalfor::platform {

// One registration: its events wait in a queue until its thread takes them.
class HotkeyServiceStandin::Body final : public HotkeyThreadBody {
 public:
  enum class Event { press, release, end, fail };

  Body(std::shared_ptr<Desk> desk, const Chord& chord, HotkeyActions actions)
      : desk_(std::move(desk)), chord_(chord), actions_(std::move(actions)) {}

  // With the desk's lock held.
  bool held = false;
  // The queue alone would not do: an event leaves it before its action runs, and busy_ covers that
  // time while the lock is free.
  bool idle() const { return events_.empty() && !busy_; }
  void push(Event event) {
    events_.push_back(event);
    desk_->changed.notify_all();
  }

  std::optional<HotkeyRefused> register_chord() override {
    std::unique_lock lock(desk_->mutex);
    ++desk_->register_calls;
    ++desk_->stalled_calls;
    desk_->changed.wait(lock, [this] { return !desk_->stalled; });
    --desk_->stalled_calls;
    // Looked up after the stall, so a take or give_back made while the call was blocked still
    // decides its outcome.
    if (auto it = desk_->taken.find(chord_); it != desk_->taken.end()) return it->second;
    if (desk_->registered.count(chord_))
      return HotkeyRefused(RefusalReason::taken, 1409, "the chord is registered already");
    // The desk keeps a plain pointer, so unregister must remove the entry before this Body is
    // destroyed.
    desk_->registered[chord_] = this;
    return std::nullopt;
  }

  void run() override {
    std::unique_lock lock(desk_->mutex);
    ++desk_->loops;
    // Declared after the lock and so destroyed before it, which keeps the count right on a return
    // and on a throwing action.
    struct LoopCount {
      Desk& desk;
      ~LoopCount() { --desk.loops; }  // runs with the lock held
    } count{*desk_};
    for (;;) {
      desk_->changed.wait(lock, [this] { return !events_.empty(); });
      const Event event = events_.front();
      events_.pop_front();
      if (event == Event::fail) return;
      busy_ = true;
      struct Done {
        Body& body;
        ~Done() {  // runs with the lock held
          body.busy_ = false;
          body.desk_->changed.notify_all();
        }
      } done{*this};
      // With press and end queued, the press action runs first, then end finds held set and runs
      // the release action before leaving. If the release was delivered earlier, held is false and
      // nothing runs twice.
      if (event == Event::end) {
        if (!held) return;
        held = false;  // no longer watched: counts as let go
      }
      const auto& action = event == Event::press ? actions_.press : actions_.release;
      if (action) {
        // The action may call back into the desk, whose mutex is not recursive. After a throw the
        // lock is taken again because Done and LoopCount change shared state while unwinding.
        lock.unlock();
        try {
          action();
        } catch (...) {
          lock.lock();
          throw;
        }
        lock.lock();
      }
      if (event == Event::end) return;
    }
  }

  void unregister() override {
    std::lock_guard lock(desk_->mutex);
    auto it = desk_->registered.find(chord_);
    // A Body refused because the chord was registered already must not erase the entry of the Body
    // that holds it.
    if (it != desk_->registered.end() && it->second == this) desk_->registered.erase(it);
    desk_->changed.notify_all();
  }

  void end() override {
    std::lock_guard lock(desk_->mutex);
    push(Event::end);
  }

 private:
  std::shared_ptr<Desk> desk_;
  const Chord chord_;
  const HotkeyActions actions_;
  std::deque<Event> events_;
  bool busy_ = false;  // an action runs
};

void HotkeyServiceStandin::take(const Chord& chord, RefusalReason reason, unsigned long code) {
  // Only later registrations consult this table; a live one on the same chord keeps receiving
  // presses.
  std::lock_guard lock(desk_->mutex);
  desk_->taken.insert_or_assign(chord, HotkeyRefused(reason, code, "error " + std::to_string(code)));
}

void HotkeyServiceStandin::give_back(const Chord& chord) {
  std::lock_guard lock(desk_->mutex);
  desk_->taken.erase(chord);
}

bool HotkeyServiceStandin::press(const Chord& chord) {
  std::lock_guard lock(desk_->mutex);
  auto it = desk_->registered.find(chord);
  if (it == desk_->registered.end() || it->second->held) return false;
  // Set on delivery, not when the action runs, so a second press is rejected even while the first
  // still waits in the queue.
  it->second->held = true;
  it->second->push(Body::Event::press);
  return true;
}

bool HotkeyServiceStandin::release(const Chord& chord) {
  std::lock_guard lock(desk_->mutex);
  auto it = desk_->registered.find(chord);
  if (it == desk_->registered.end() || !it->second->held) return false;
  it->second->held = false;
  it->second->push(Body::Event::release);
  return true;
}

bool HotkeyServiceStandin::tap(const Chord& chord) {
  if (!press(chord)) return false;
  release(chord);
  return true;
}

// Must not be called from an action of a registered chord: that action keeps its own Body busy,
// and the wait would not end.
void HotkeyServiceStandin::drain() {
  std::unique_lock lock(desk_->mutex);
  desk_->changed.wait(lock, [this] {
    for (const auto& [chord, body] : desk_->registered)
      if (!body->idle()) return false;
    return true;
  });
}

void HotkeyServiceStandin::stall_registrations() {
  std::lock_guard lock(desk_->mutex);
  desk_->stalled = true;
}

void HotkeyServiceStandin::resume_registrations() {
  std::lock_guard lock(desk_->mutex);
  desk_->stalled = false;
  desk_->changed.notify_all();
}

void HotkeyServiceStandin::fail_loops() {
  std::lock_guard lock(desk_->mutex);
  // The failure queues behind events already delivered, so those are handled first.
  for (auto& [chord, body] : desk_->registered) body->push(Body::Event::fail);
}

std::vector<Chord> HotkeyServiceStandin::registrations() const {
  std::lock_guard lock(desk_->mutex);
  std::vector<Chord> chords;
  for (const auto& [chord, body] : desk_->registered) chords.push_back(chord);
  return chords;
}

int HotkeyServiceStandin::running_loops() const {
  std::lock_guard lock(desk_->mutex);
  return desk_->loops;
}

int HotkeyServiceStandin::register_calls() const {
  std::lock_guard lock(desk_->mutex);
  return desk_->register_calls;
}

int HotkeyServiceStandin::stalled_calls() const {
  std::lock_guard lock(desk_->mutex);
  return desk_->stalled_calls;
}

std::unique_ptr<HotkeyRegistration> HotkeyServiceStandin::register_hotkey(const Chord& chord, HotkeyActions actions,
                                                                          std::chrono::milliseconds verdict_timeout) {
  return start_hotkey_thread(std::make_shared<Body>(desk_, chord, std::move(actions)), verdict_timeout);
}

}  // namespace nalfor::platform
