#pragma once
// The desktop's clipboard as the program uses it: a session that holds it open,
// lists its formats and reads or writes one format's data as bytes, data that is
// produced only when a reader asks for it, and the sequence number that tells
// whether anyone changed the content since. Format numbers are the system's;
// registered formats get theirs by name.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nalfor::platform {

class Sleeper;

using ClipboardBytes = std::vector<std::uint8_t>;

// The Unicode-text format's bytes: UTF-16 little-endian units ended by a NUL
// unit. Reading stops at the first NUL unit and never passes the data's end.
ClipboardBytes unicode_text_bytes(std::u16string_view units);
std::u16string unicode_text_units(const ClipboardBytes& bytes);

// The clipboard held open by this thread; the destructor closes it.
class ClipboardSession {
 public:
  virtual ~ClipboardSession() = default;
  // The formats it holds, in the system's order. Formats that the system makes
  // itself from another one present (a bitmap handle from a device-independent
  // bitmap, ...) are left out: they come back with that one.
  virtual std::vector<unsigned> formats() = 0;
  // The format's data in a form that write() takes back; nothing when the
  // clipboard doesn't hold it or it has no such form.
  virtual std::optional<ClipboardBytes> read(unsigned format) = 0;
  // The size that read() would give, without copying anything; 0 when unknown.
  virtual std::size_t size(unsigned format) = 0;
  // Removes the whole content.
  virtual void empty() = 0;
  virtual bool write(unsigned format, const ClipboardBytes& data) = 0;
  // Puts a promise of the data on the clipboard: it is handed over when a
  // reader first asks for it, which Clipboard::rendered_at then reports.
  virtual bool write_on_demand(unsigned format, ClipboardBytes data) = 0;
};

class Clipboard {
 public:
  virtual ~Clipboard() = default;
  // One attempt; nothing while another program or thread holds it open.
  virtual std::unique_ptr<ClipboardSession> try_open() = 0;
  // Moves on whenever the content changes.
  virtual std::uint32_t sequence_number() = 0;
  // Once a reader has had the data of the last write_on_demand handed over:
  // the sequence number that the clipboard has as long as nobody else changed
  // it since; nothing while no reader has asked yet.
  virtual std::optional<std::uint32_t> rendered_at() = 0;
  // The format of UTF-16 text ending with a NUL unit.
  virtual unsigned unicode_text_format() = 0;
  // A format known by name to every program; 0 when it can't be registered.
  virtual unsigned register_format(std::string_view name) = 0;
  // A name for the log.
  virtual std::string format_name(unsigned format) = 0;
};

// Opens with retries: up to `tries` attempts with a pause of `delay` seconds
// after each failed one. Nothing when the clipboard stays busy.
std::unique_ptr<ClipboardSession> open_clipboard(Clipboard& clipboard, Sleeper& sleeper, int tries, double delay);

std::unique_ptr<Clipboard> make_system_clipboard();

}  // namespace nalfor::platform
