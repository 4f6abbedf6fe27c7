#pragma once
// The fallback listener without a desktop: tests deliver key presses, and each
// running listener matches them on a thread of its own and runs its actions there.
// Switches make the facility missing or make creating or starting fail.
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "platform/keyboard_hook.h"

namespace nalfor::platform {

class KeyboardHookStandin final : public KeyboardHookFacility,
                                  public std::enable_shared_from_this<KeyboardHookStandin> {
 public:
  void set_available(bool available);
  void fail_create(std::optional<std::string> message);
  void fail_start(std::optional<std::string> message);

  // A key press with exactly these modifiers held; is_repeat for auto-repeat.
  // Goes to every running listener. Never suppressed, so nothing is returned.
  void press(const Chord& chord, bool is_repeat = false);
  // The key goes up (a later press counts again).
  void release(KeyCode key);
  int running() const;
  // Blocks until every running listener has handled every delivered key.
  void drain();

  bool available() const override;
  std::unique_ptr<KeyboardHook> create(const Chord& chord, HotkeyActions actions) override;

 private:
  class Listener;
  friend class Listener;
  struct Key {
    Modifiers modifiers;
    KeyCode key;
    bool down;
    bool is_repeat;
  };

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool available_ = true;
  std::optional<std::string> create_error_;
  std::optional<std::string> start_error_;
  std::set<Listener*> running_;
};

}  // namespace nalfor::platform
