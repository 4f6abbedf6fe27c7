#pragma once
// The life of one registration on a thread of its own, shared by the hotkey
// services: the thread registers, hands its answer to the thread that asked,
// runs until it is told to end, and gives the chord back on every way out,
// also when its answer came after the asker had stopped waiting.
#include <chrono>
#include <memory>
#include <optional>

#include "platform/hotkey_service.h"

namespace nalfor::platform {

// What a service does on the registration thread.
class HotkeyThreadBody {
 public:
  virtual ~HotkeyThreadBody() = default;
  // On the registration thread, in this order. register_chord: nothing when the
  // chord is registered, otherwise the refusal.
  virtual std::optional<HotkeyRefused> register_chord() = 0;
  // Reports presses and releases until end() is asked for; an action's failure
  // propagates and ends it.
  virtual void run() = 0;
  virtual void unregister() = 0;
  // Any thread, once register_chord has succeeded: makes run() return soon.
  virtual void end() = 0;
};

// Starts the body on a thread named HOTKEY_THREAD_NAME and waits at most
// verdict_timeout for its answer. Throws HotkeyRefused.
std::unique_ptr<HotkeyRegistration> start_hotkey_thread(std::shared_ptr<HotkeyThreadBody> body,
                                                        std::chrono::milliseconds verdict_timeout);

}  // namespace nalfor::platform
