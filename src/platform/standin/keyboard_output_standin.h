#pragma once
// The input side of a desktop without Windows: key strokes delivered to one
// focused text field in a foreground window. The field takes typed code units,
// Enter as a line break, and Ctrl+V or Shift+Insert as a paste of the
// clipboard's Unicode text. Tests hold keys physically, choose the window's
// class and integrity, cut batches short, make them fail or delay the paste.
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/keyboard_output.h"

namespace nalfor::platform {

class ClipboardStandin;

class KeyboardOutputStandin final : public KeyboardOutput {
 public:
  // The clipboard that a paste reads; may be null (nothing is pasted).
  explicit KeyboardOutputStandin(ClipboardStandin* clipboard = nullptr);

  // The focused field's content, in UTF-16 units as the application holds it.
  std::u16string field() const;
  void clear_field();
  // The user holds (or lets go of) a key on the physical keyboard.
  void hold(Key key, bool down = true);
  // The foreground window; an elevated one takes every batch and ignores it.
  void set_target(InputTarget target);
  // Each later batch inserts at most n strokes (nothing: no limit).
  void accept_at_most(std::optional<std::size_t> n);
  // The next batch throws this message; later ones work again.
  void fail_next(std::string message);
  // The application reads the clipboard only when deliver_paste() is called,
  // as a slow one does some time after the chord.
  void defer_paste(bool deferred);
  // Reads the clipboard for each paste chord received meanwhile.
  void deliver_paste();
  // Every batch so far, in order.
  std::vector<std::vector<KeyStroke>> calls() const;
  // Runs on each batch with its size, before it is handled.
  void on_call(std::function<void(std::size_t count)> trace);

  std::size_t send(std::span<const KeyStroke> strokes) override;
  bool is_down(Key key) override;
  InputTarget target() override;

 private:
  void apply_locked(const KeyStroke& stroke);
  void paste_locked();

  mutable std::mutex mutex_;
  ClipboardStandin* clipboard_;
  std::u16string field_;
  std::set<Key> down_;
  InputTarget target_;
  std::optional<std::size_t> limit_;
  std::optional<std::string> failure_;
  bool defer_paste_ = false;
  int pending_pastes_ = 0;
  std::vector<std::vector<KeyStroke>> calls_;
  std::function<void(std::size_t)> trace_;
};

}  // namespace nalfor::platform
