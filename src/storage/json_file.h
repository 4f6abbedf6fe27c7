#pragma once
// Reading and writing the program's small JSON files. Reading is defensive:
// anything odd about a file (too big, not a regular file, a byte-order mark,
// invalid UTF-8, nesting too deep to handle safely) makes it unreadable.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <nlohmann/json.hpp>

namespace nalfor::storage {

// Larger files are never read: the settings and history files stay far below this.
inline constexpr std::uintmax_t MAX_JSON_FILE_BYTES = 16u * 1024u * 1024u;

// Deeper nesting is refused; formatting and copying JSON values recurse once per level.
inline constexpr int MAX_JSON_DEPTH = 512;

// What reading a file found.
enum class FileState {
  missing,     // nothing there, or something that is not a regular file
  read,        // `bytes` holds the whole file
  too_large,   // larger than the limit; its contents are unusable
  unreadable,  // it exists, but opening or reading it failed (`error` says why)
};

struct FileRead {
  FileState state = FileState::missing;
  std::string bytes;
  std::error_code error;
};

// Reads the whole file once.
FileRead read_json_file(const std::filesystem::path& file, std::uintmax_t max_bytes = MAX_JSON_FILE_BYTES);

// Like read_file, but a file that exists and can't be read is tried again
// until `attempts` reads in all have failed, `pause` apart: virus scanners and
// sync clients hold files for a moment.
inline constexpr int READ_ATTEMPTS = 10;
inline constexpr std::chrono::milliseconds READ_PAUSE{100};
FileRead read_json_file_patiently(const std::filesystem::path& file, int attempts = READ_ATTEMPTS,
                                  std::chrono::milliseconds pause = READ_PAUSE,
                                  std::uintmax_t max_bytes = MAX_JSON_FILE_BYTES);

// The whole file, or nothing when it is missing, not a regular file, larger
// than max_bytes or can't be read.
std::optional<std::string> read_json_text(const std::filesystem::path& file,
                                          std::uintmax_t max_bytes = MAX_JSON_FILE_BYTES);

// Parses one JSON text; nothing when it is not valid JSON. A UTF-8 byte-order
// mark before the value counts as invalid, as do a NUL byte anywhere and
// nesting beyond MAX_JSON_DEPTH.
std::optional<nlohmann::ordered_json> parse_json(std::string_view text);

// Two-space indentation, ": " between name and value, CR LF line ends and no
// line end after the last line. With ascii_only every character outside ASCII
// is written as a lower-case \u escape per UTF-16 unit; otherwise as UTF-8.
std::string format_json(const nlohmann::ordered_json& value, bool ascii_only);

}  // namespace nalfor::storage
