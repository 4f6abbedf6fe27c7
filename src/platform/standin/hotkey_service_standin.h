#pragma once
// An in-process desktop for system-wide shortcuts: this program's registrations,
// a table of chords that other programs hold (with the refusal each gives), and
// key presses and releases that tests deliver. Each registration runs on a
// thread of its own, as the real service's do.
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/hotkey_service.h"

namespace nalfor::platform {

class HotkeyServiceStandin final : public HotkeyService {
 public:
  // --- the desktop, for tests
  // Another program holds the chord: registering it is refused thus.
  void take(const Chord& chord, RefusalReason reason = RefusalReason::taken, unsigned long code = 1409);
  void give_back(const Chord& chord);
  // The chord's key goes down. True when a registration of this program got the
  // press; a second press before the release is an auto-repeat and counts not.
  bool press(const Chord& chord);
  // The chord's key goes up. True when a registration of this program saw it.
  bool release(const Chord& chord);
  // A short press: down and up.
  bool tap(const Chord& chord);
  // Blocks until every registration has handled every delivered event.
  void drain();
  // While stalled, registrations wait for resume_registrations().
  void stall_registrations();
  void resume_registrations();
  // Every running registration's loop fails now, as on a message-loop error.
  void fail_loops();

  // This program's live registrations.
  std::vector<Chord> registrations() const;
  // Registration threads currently reporting presses.
  int running_loops() const;
  // Registration attempts so far, refused ones included.
  int register_calls() const;
  // Attempts still held by stall_registrations().
  int stalled_calls() const;

  std::unique_ptr<HotkeyRegistration> register_hotkey(const Chord& chord, HotkeyActions actions,
                                                      std::chrono::milliseconds verdict_timeout) override;

 private:
  class Body;
  struct Desk {
    std::mutex mutex;
    std::condition_variable changed;
    std::map<Chord, HotkeyRefused> taken;
    std::map<Chord, Body*> registered;
    bool stalled = false;
    int loops = 0;
    int register_calls = 0;
    int stalled_calls = 0;
  };
  // Shared with the registration threads, which may outlive this object.
  std::shared_ptr<Desk> desk_ = std::make_shared<Desk>();
};

}  // namespace nalfor::platform
