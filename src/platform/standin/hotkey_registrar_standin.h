#pragma once
// An in-process desktop for system-wide shortcuts: per-thread message queues,
// the registrations of this program, a table of combinations that other
// programs hold (with the error each refusal gives), and presses that tests
// deliver. Behaves like RegisterHotKey with no window: WM_HOTKEY goes to the
// queue of the thread that registered the combination.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>

#include "platform/hotkey_registrar.h"

namespace nalfor::platform {

class HotkeyRegistrarStandin final : public HotkeyRegistrar {
 public:
  static constexpr unsigned kWmQuit = 0x0012;
  static constexpr unsigned kWmHotkey = 0x0312;
  static constexpr unsigned kModNoRepeat = 0x4000;

  // --- the desktop, for tests
  // Another program holds modifiers+vk: registering it fails with error_code.
  void take(unsigned modifiers, unsigned vk, unsigned long error_code = 1409);
  void release(unsigned modifiers, unsigned vk);
  // A first press of the combination (modifier keys exactly as given). True when
  // a registration of this program received it.
  bool press(unsigned modifiers, unsigned vk);
  // An auto-repeat while the combination is held: delivered only to a
  // registration made without MOD_NOREPEAT.
  bool repeat(unsigned modifiers, unsigned vk);
  // Posts any message to a registered thread's queue (e.g. WM_TIMER).
  bool post(unsigned long thread_id, unsigned message);
  // While stalled, register_hotkey blocks until resume_registrations().
  void stall_registrations();
  void resume_registrations();
  // The next GetMessageW of any loop answers -1.
  void fail_next_get_message();

  struct Registration {
    unsigned long thread_id;
    unsigned modifiers;  // as passed, MOD_NOREPEAT included
  };
  // This program's live registrations by (modifiers without MOD_NOREPEAT, vk).
  std::map<std::pair<unsigned, unsigned>, Registration> registrations() const;
  std::optional<std::string> thread_name(unsigned long thread_id) const;
  // Threads currently inside run_message_loop.
  int running_loops() const;
  // RegisterHotKey calls so far, refused ones included.
  int register_calls() const;
  // RegisterHotKey calls still held by stall_registrations().
  int stalled_calls() const;

  // --- HotkeyRegistrar
  unsigned long current_thread_id() override;
  void name_current_thread(std::string_view name) override;
  std::optional<unsigned long> register_hotkey(int id, unsigned modifiers, unsigned vk) override;
  void unregister_hotkey(int id) override;
  int run_message_loop(const std::function<void(unsigned message)>& on_message) override;
  bool post_quit(unsigned long thread_id) override;

 private:
  unsigned long id_locked(std::thread::id thread);
  bool deliver(unsigned modifiers, unsigned vk, bool is_repeat);

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::thread::id, unsigned long> ids_;
  unsigned long next_id_ = 1000;
  std::map<unsigned long, std::deque<unsigned>> queues_;
  std::map<unsigned long, std::string> names_;
  std::map<std::pair<unsigned, unsigned>, unsigned long> taken_;
  std::map<std::pair<unsigned, unsigned>, Registration> registered_;
  bool stalled_ = false;
  bool fail_get_ = false;
  int loops_ = 0;
  int register_calls_ = 0;
  int stalled_calls_ = 0;
};

}  // namespace nalfor::platform
