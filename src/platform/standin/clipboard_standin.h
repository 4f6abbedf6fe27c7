#pragma once
// An in-process clipboard with the system's rules: one opener at a time, a
// sequence number that moves with every change, registered formats, data
// promised by its owner and handed over at the first read. Tests read and
// change it directly, as another program would.
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/clipboard.h"

namespace nalfor::platform {

class ClipboardStandin final : public Clipboard {
 public:
  static constexpr unsigned kUnicodeText = 13;
  static constexpr unsigned kBitmap = 2;
  static constexpr unsigned kDib = 8;

  // --- another program's view
  // The Unicode text up to the first NUL, or nothing; reading hands over promised data.
  std::optional<std::u16string> unicode_text();
  // Replaces the whole content with one Unicode text.
  void put_unicode_text(const std::u16string& text);
  // Replaces the whole content with one block of another format (an image, ...).
  void put_format(unsigned format, ClipboardBytes bytes);
  // Replaces the whole content with these formats, in this order.
  void put_formats(std::vector<std::pair<unsigned, ClipboardBytes>> content);
  // Adds a format that can't be read as bytes (a handle of its own kind).
  void add_unreadable(unsigned format);
  void clear();
  // What another application's paste reads: nothing while the clipboard is open
  // or busy (its OpenClipboard would fail), otherwise the Unicode text.
  std::optional<std::u16string> paste_text();
  // The formats in order, and one format's bytes, without handing anything over.
  std::vector<unsigned> format_list() const;
  std::set<unsigned> formats() const;
  std::optional<ClipboardBytes> bytes(unsigned format) const;
  // True while promised data waits for a reader.
  bool promised() const;
  // The next n opens fail, as while another program holds it.
  void busy_for(int n);
  // Another program keeps it open until called with false.
  void hold_open(bool held);
  // Writes fail from now on.
  void fail_write(bool fail);
  // Each call of a session, as a short word ("open", "close", "empty", "write", ...).
  void on_call(std::function<void(const std::string&)> trace);

  // --- this program's footprint
  bool is_open() const;
  int open_attempts() const;

  // --- Clipboard
  std::unique_ptr<ClipboardSession> try_open() override;
  std::uint32_t sequence_number() override;
  std::optional<std::uint32_t> rendered_at() override;
  unsigned unicode_text_format() override { return kUnicodeText; }
  unsigned register_format(std::string_view name) override;
  std::string format_name(unsigned format) override;

 private:
  class Session;
  struct Entry {
    unsigned format;
    std::optional<ClipboardBytes> bytes;  // nothing: unreadable, or promised
    bool promised = false;
  };
  void trace(const char* what) const;
  void replace_locked(std::vector<Entry> content);
  Entry* find_locked(unsigned format);
  const Entry* find_locked(unsigned format) const;
  std::optional<std::u16string> text_locked();

  mutable std::mutex mutex_;
  std::vector<Entry> content_;
  std::map<std::string, unsigned, std::less<>> registered_;
  std::uint32_t sequence_ = 1;
  std::optional<std::uint32_t> rendered_at_;
  bool open_ = false;
  bool held_ = false;
  int busy_ = 0;
  int attempts_ = 0;
  bool fail_write_ = false;
  std::function<void(const std::string&)> trace_;
};

}  // namespace nalfor::platform
