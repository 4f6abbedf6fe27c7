/*
 * Plays the keyboard to listeners in memory. Starting a Listener enters it in the facility's
 * running set, press and release copy a key into the queue of each running listener, and the
 * listener's thread compares it with its chord and runs the actions. The facility's mutex guards
 * the set, the queues and the listeners' state, and is released while an action runs. Stopping
 * removes the listener from the set before joining its thread.
 */
#include "platform/standin/keyboard_hook_standin.h"

#include <stdexcept>
#include <thread>

namespace nalfor::platform {

class KeyboardHookStandin::Listener final : public KeyboardHook {
 public:
  // Sharing ownership of the facility keeps its mutex and condition variable alive for as long as
  // the listener exists.
  Listener(std::shared_ptr<KeyboardHookStandin> desk, const Chord& chord, HotkeyActions actions)
      : desk_(std::move(desk)), chord_(chord), actions_(std::move(actions)) {}
  ~Listener() override { stop(); }

  void start() override {
    std::lock_guard lock(desk_->mutex_);
    if (thread_.joinable()) return;
    if (desk_->start_error_) throw std::runtime_error(*desk_->start_error_);
    quit_ = false;
    // The new thread needs the mutex held here, so it sees nothing until start has finished, and a
    // press made right after start already reaches the queue.
    desk_->running_.insert(this);
    thread_ = std::thread([this] { run(); });
  }

  void stop() override {
    {
      std::lock_guard lock(desk_->mutex_);
      if (!thread_.joinable()) return;
      quit_ = true;
      desk_->running_.erase(this);
      desk_->changed_.notify_all();
    }
    // Joined outside the lock, because the thread needs the mutex to notice quit_ and leave. An
    // action must not call stop on its own listener, as a thread cannot join itself.
    thread_.join();
    thread_ = std::thread();
  }

  // Called with the desk's lock held.
  void push(const Key& key) { keys_.push_back(key); }
  bool idle() const { return keys_.empty() && !busy_; }

 private:
  void run() {
    std::unique_lock lock(desk_->mutex_);
    for (;;) {
      desk_->changed_.wait(lock, [this] { return quit_ || !keys_.empty(); });
      // Quitting goes before queued keys, so those not yet taken are not handled.
      if (quit_) {
        // No longer watched: a chord still held counts as let go.
        if (matched_) act(lock, actions_.release);
        return;
      }
      const Key key = keys_.front();
      keys_.pop_front();
      // Only the key is compared at first, since a release carries no modifiers. For a Ctrl+K
      // chord, K pressed alone sets held_ but not matched_; a Ctrl+K press is then ignored until K
      // goes up.
      if (key.key == chord_.key) {
        if (!key.down) {
          held_ = false;
          if (matched_) {
            matched_ = false;
            act(lock, actions_.release);
          }
        } else if (!held_ && !key.is_repeat) {
          held_ = true;
          matched_ = key.modifiers == chord_.modifiers;
          // matched_ is set before the action, so a stop arriving while it runs still leads to the
          // release action.
          if (matched_) act(lock, actions_.press);
        }
      }
      desk_->changed_.notify_all();
    }
  }

  void act(std::unique_lock<std::mutex>& lock, const std::function<void()>& action) {
    if (!action) return;
    // The key has already left the queue, so without busy_ drain would take the listener for idle
    // during the action.
    busy_ = true;
    lock.unlock();
    try {
      action();
    } catch (...) {
      // The action reports its own failures; the listener goes on.
    }
    lock.lock();
    busy_ = false;
  }

  std::shared_ptr<KeyboardHookStandin> desk_;
  const Chord chord_;
  const HotkeyActions actions_;
  std::thread thread_;
  std::deque<Key> keys_;
  bool quit_ = false;
  bool held_ = false;
  bool matched_ = false;  // held after a press that counted
  bool busy_ = false;
};

void KeyboardHookStandin::set_available(bool available) {
  std::lock_guard lock(mutex_);
  available_ = available;
}

void KeyboardHookStandin::fail_create(std::optional<std::string> message) {
  std::lock_guard lock(mutex_);
  create_error_ = std::move(message);
}

void KeyboardHookStandin::fail_start(std::optional<std::string> message) {
  std::lock_guard lock(mutex_);
  start_error_ = std::move(message);
}

void KeyboardHookStandin::press(const Chord& chord, bool is_repeat) {
  std::lock_guard lock(mutex_);
  for (Listener* listener : running_) listener->push(Key{chord.modifiers, chord.key, true, is_repeat});
  changed_.notify_all();
}

void KeyboardHookStandin::release(KeyCode key) {
  std::lock_guard lock(mutex_);
  for (Listener* listener : running_) listener->push(Key{Modifiers::none, key, false, false});
  changed_.notify_all();
}

int KeyboardHookStandin::running() const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(running_.size());
}

void KeyboardHookStandin::drain() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] {
    for (Listener* listener : running_)
      if (!listener->idle()) return false;
    return true;
  });
}

bool KeyboardHookStandin::available() const {
  std::lock_guard lock(mutex_);
  return available_;
}

std::unique_ptr<KeyboardHook> KeyboardHookStandin::create(const Chord& chord, HotkeyActions actions) {
  {
    std::lock_guard lock(mutex_);
    if (create_error_) throw std::runtime_error(*create_error_);
  }
  // shared_from_this requires that a shared_ptr already owns the facility.
  return std::make_unique<Listener>(shared_from_this(), chord, std::move(actions));
}

}  // namespace nalfor::platform
