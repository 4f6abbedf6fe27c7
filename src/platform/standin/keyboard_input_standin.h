#pragma once
// The input side of a desktop without Windows: SendInput and the keys' state,
// delivered to one focused text field. The field takes Unicode key events,
// Enter as a line break, and the Ctrl+V chord as a paste of the clipboard's
// Unicode text. Switches make SendInput accept fewer events or fail.
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/keyboard_input.h"

namespace nalfor::platform {

class ClipboardStandin;

class KeyboardInputStandin final : public KeyboardInput {
 public:
  // The clipboard that Ctrl+V pastes from; may be null (nothing is pasted).
  explicit KeyboardInputStandin(ClipboardStandin* clipboard = nullptr);

  // The focused field's content, in UTF-16 units as the application holds it.
  std::u16string field() const;
  void clear_field();
  // The user holds (or lets go of) a key on the physical keyboard.
  void hold(int vk, bool down = true);
  // Each later SendInput inserts at most n events (nothing: no limit).
  void accept_at_most(std::optional<unsigned> n);
  // The next SendInput call throws this message; later calls work again.
  void fail_next(std::string message);
  // The records of every SendInput call so far, in order.
  std::vector<std::vector<INPUT>> calls() const;
  // Runs on each SendInput call with its record count, before it is handled.
  void on_call(std::function<void(std::size_t count)> trace);

  unsigned send_input(unsigned count, const INPUT* inputs, int size) override;
  std::int16_t get_async_key_state(int vk) override;

 private:
  void apply_locked(const INPUT& input);

  mutable std::mutex mutex_;
  ClipboardStandin* clipboard_;
  std::u16string field_;
  std::set<int> down_;
  std::optional<unsigned> limit_;
  std::optional<std::string> failure_;
  std::vector<std::vector<INPUT>> calls_;
  std::function<void(std::size_t)> trace_;
};

}  // namespace nalfor::platform
