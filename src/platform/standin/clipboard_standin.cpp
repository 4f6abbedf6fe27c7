/*
 * Keeps the clipboard content as an ordered list of entries in memory, guarded by one mutex. The
 * program goes through try_open and the session it returns, while tests call the put, add and
 * clear methods, which change the content whether or not a session is open. Each change of the
 * content moves sequence_, by which a watcher notices it. The helpers ending in _locked, and
 * trace, expect the caller to hold mutex_, which is not recursive.
 */
#include "platform/standin/clipboard_standin.h"

namespace nalfor::platform {

// Occupies the single open slot from try_open until its destruction, which frees it for the next
// opener. It keeps only a reference to the owner, so the owner must outlive it.
class ClipboardStandin::Session final : public ClipboardSession {
 public:
  explicit Session(ClipboardStandin& owner) : owner_(owner) {}
  ~Session() override {
    std::lock_guard lock(owner_.mutex_);
    owner_.trace("close");
    owner_.open_ = false;
  }

  // format_list takes the lock itself; taking it here as well would deadlock.
  std::vector<unsigned> formats() override { return owner_.format_list(); }

  std::optional<ClipboardBytes> read(unsigned format) override {
    std::lock_guard lock(owner_.mutex_);
    owner_.trace("read");
    const Entry* entry = owner_.find_locked(format);
    if (!entry) return std::nullopt;
    return entry->bytes;
  }

  std::size_t size(unsigned format) override {
    std::lock_guard lock(owner_.mutex_);
    const Entry* entry = owner_.find_locked(format);
    // Zero stands for a missing format, an unreadable one and an empty block alike.
    return entry && entry->bytes ? entry->bytes->size() : 0;
  }

  void empty() override {
    std::lock_guard lock(owner_.mutex_);
    owner_.trace("empty");
    owner_.replace_locked({});
  }

  bool write(unsigned format, const ClipboardBytes& data) override { return put(format, data, false); }

  bool write_on_demand(unsigned format, ClipboardBytes data) override { return put(format, std::move(data), true); }

 private:
  bool put(unsigned format, ClipboardBytes data, bool promised) {
    std::lock_guard lock(owner_.mutex_);
    owner_.trace(promised ? "promise" : "write");
    // A refused write leaves the content and the sequence number as they were, though the trace
    // has already reported it.
    if (owner_.fail_write_) return false;
    // A new promise forgets the previous hand-over, so rendered_at stays empty until text_locked
    // hands one over again.
    if (promised) owner_.rendered_at_.reset();
    Entry entry{format, std::move(data), promised};
    // A format that is already present is overwritten in place and keeps its position in the list.
    if (Entry* old = owner_.find_locked(format))
      *old = std::move(entry);
    else
      owner_.content_.push_back(std::move(entry));
    ++owner_.sequence_;
    return true;
  }

  ClipboardStandin& owner_;
};

// The callback runs while mutex_ is held, so it must not call back into this object's locking
// methods.
void ClipboardStandin::trace(const char* what) const {
  if (trace_) trace_(what);
}

void ClipboardStandin::replace_locked(std::vector<Entry> content) {
  content_ = std::move(content);
  ++sequence_;
}

ClipboardStandin::Entry* ClipboardStandin::find_locked(unsigned format) {
  for (Entry& entry : content_)
    if (entry.format == format) return &entry;
  return nullptr;
}

const ClipboardStandin::Entry* ClipboardStandin::find_locked(unsigned format) const {
  for (const Entry& entry : content_)
    if (entry.format == format) return &entry;
  return nullptr;
}

// The first read of promised text counts as a change: with sequence_ at 5 it clears the promise
// and sets both sequence_ and rendered_at_ to 6. A second read returns the same text and leaves
// both at 6.
std::optional<std::u16string> ClipboardStandin::text_locked() {
  Entry* entry = find_locked(kUnicodeText);
  if (!entry || !entry->bytes) return std::nullopt;
  if (entry->promised) {
    // The owner renders it now; the hand-over is itself a change of the content.
    entry->promised = false;
    ++sequence_;
    rendered_at_ = sequence_;
  }
  return unicode_text_units(*entry->bytes);
}

std::optional<std::u16string> ClipboardStandin::unicode_text() {
  std::lock_guard lock(mutex_);
  return text_locked();
}

void ClipboardStandin::put_unicode_text(const std::u16string& text) {
  put_format(kUnicodeText, unicode_text_bytes(text));
}

void ClipboardStandin::put_format(unsigned format, ClipboardBytes bytes) {
  std::vector<std::pair<unsigned, ClipboardBytes>> content;
  content.emplace_back(format, std::move(bytes));
  put_formats(std::move(content));
}

void ClipboardStandin::put_formats(std::vector<std::pair<unsigned, ClipboardBytes>> content) {
  std::vector<Entry> entries;
  // Built before the lock is taken; the whole list then counts as one step of the sequence number.
  for (auto& [format, bytes] : content) entries.push_back(Entry{format, std::move(bytes)});
  std::lock_guard lock(mutex_);
  replace_locked(std::move(entries));
}

void ClipboardStandin::add_unreadable(unsigned format) {
  std::lock_guard lock(mutex_);
  content_.push_back(Entry{format, std::nullopt});
  ++sequence_;
}

void ClipboardStandin::clear() {
  std::lock_guard lock(mutex_);
  replace_locked({});
}

std::optional<std::u16string> ClipboardStandin::paste_text() {
  std::lock_guard lock(mutex_);
  // Only looks at busy_, without using up one of the refusals that busy_for set.
  if (open_ || held_ || busy_ > 0) return std::nullopt;
  return text_locked();
}

std::vector<unsigned> ClipboardStandin::format_list() const {
  std::lock_guard lock(mutex_);
  std::vector<unsigned> list;
  for (const Entry& entry : content_) list.push_back(entry.format);
  return list;
}

std::set<unsigned> ClipboardStandin::formats() const {
  const std::vector<unsigned> list = format_list();
  return {list.begin(), list.end()};
}

std::optional<ClipboardBytes> ClipboardStandin::bytes(unsigned format) const {
  std::lock_guard lock(mutex_);
  const Entry* entry = find_locked(format);
  // Leaves a promise standing, unlike text_locked, so a test can look without disturbing it.
  return entry ? entry->bytes : std::nullopt;
}

bool ClipboardStandin::promised() const {
  std::lock_guard lock(mutex_);
  for (const Entry& entry : content_)
    if (entry.promised) return true;
  return false;
}

void ClipboardStandin::busy_for(int n) {
  std::lock_guard lock(mutex_);
  busy_ = n;
}

void ClipboardStandin::hold_open(bool held) {
  std::lock_guard lock(mutex_);
  held_ = held;
}

void ClipboardStandin::fail_write(bool fail) {
  std::lock_guard lock(mutex_);
  fail_write_ = fail;
}

void ClipboardStandin::on_call(std::function<void(const std::string&)> trace) {
  std::lock_guard lock(mutex_);
  trace_ = std::move(trace);
}

bool ClipboardStandin::is_open() const {
  std::lock_guard lock(mutex_);
  return open_;
}

int ClipboardStandin::open_attempts() const {
  std::lock_guard lock(mutex_);
  return attempts_;
}

// Refused attempts are counted too. After busy_for(2) two calls return null and the third opens;
// calls refused because the clipboard is held or already open don't use up that count.
std::unique_ptr<ClipboardSession> ClipboardStandin::try_open() {
  std::lock_guard lock(mutex_);
  trace("open");
  ++attempts_;
  if (held_ || open_) return nullptr;
  if (busy_ > 0) {
    --busy_;
    return nullptr;
  }
  open_ = true;
  return std::make_unique<Session>(*this);
}

std::uint32_t ClipboardStandin::sequence_number() {
  std::lock_guard lock(mutex_);
  return sequence_;
}

std::optional<std::uint32_t> ClipboardStandin::rendered_at() {
  std::lock_guard lock(mutex_);
  return rendered_at_;
}

unsigned ClipboardStandin::register_format(std::string_view name) {
  std::lock_guard lock(mutex_);
  if (auto it = registered_.find(name); it != registered_.end()) return it->second;
  // Registered names are not removed, so the map's size gives an unused number: the first name
  // gets 0xC000, the second 0xC001.
  const auto format = static_cast<unsigned>(0xC000 + registered_.size());
  registered_.emplace(std::string(name), format);
  return format;
}

std::string ClipboardStandin::format_name(unsigned format) {
  std::lock_guard lock(mutex_);
  for (const auto& [name, id] : registered_)
    if (id == format) return name;
  // A number that was not registered here, such as 13, comes back as "#13".
  return "#" + std::to_string(format);
}

}  // namespace nalfor::platform
