#include "storage/json_file.h"

#include <fstream>
#include <system_error>
#include <thread>
#include <utility>

namespace nalfor::storage {
namespace fs = std::filesystem;

namespace {

struct TooDeep {};

}  // namespace

FileRead read_json_file(const fs::path& file, std::uintmax_t max_bytes) {
  FileRead result;
  auto failed = [&](std::error_code error) {
    result.state = FileState::unreadable;
    result.error = error ? error : std::make_error_code(std::errc::io_error);
    result.bytes.clear();
    return result;
  };
  std::error_code ec;
  fs::file_status status = fs::status(file, ec);
  if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory) return failed(ec);
  // Only regular files: a folder or a pipe in its place must not block or fail oddly.
  if (!fs::is_regular_file(status)) return result;
  std::uintmax_t size = fs::file_size(file, ec);
  if (ec) return failed(ec);
  if (size > max_bytes) {
    result.state = FileState::too_large;
    return result;
  }
  std::ifstream in(file, std::ios::binary);
  if (!in) return failed({});
  // The size may change between the check and the read: read in chunks up to the limit.
  std::string chunk(65536, '\0');
  while (in) {
    in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    std::streamsize got = in.gcount();
    if (got <= 0) break;
    if (result.bytes.size() + static_cast<std::size_t>(got) > max_bytes) {
      result.bytes.clear();
      result.state = FileState::too_large;
      return result;
    }
    result.bytes.append(chunk.data(), static_cast<std::size_t>(got));
  }
  if (in.bad()) return failed({});
  result.state = FileState::read;
  return result;
}

FileRead read_json_file_patiently(const fs::path& file, int attempts, std::chrono::milliseconds pause,
                                  std::uintmax_t max_bytes) {
  for (int attempt = 1;; ++attempt) {
    FileRead result = read_json_file(file, max_bytes);
    if (result.state != FileState::unreadable || attempt >= attempts) return result;
    std::this_thread::sleep_for(pause);
  }
}

std::optional<std::string> read_json_text(const fs::path& file, std::uintmax_t max_bytes) {
  FileRead result = read_json_file(file, max_bytes);
  if (result.state != FileState::read) return std::nullopt;
  return std::move(result.bytes);
}

std::optional<nlohmann::ordered_json> parse_json(std::string_view text) {
  // The parser would skip a byte-order mark silently; such a file is not plain JSON.
  if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF && static_cast<unsigned char>(text[1]) == 0xBB &&
      static_cast<unsigned char>(text[2]) == 0xBF) {
    return std::nullopt;
  }
  // The parser takes a NUL byte for the end of the input and would ignore
  // whatever follows; JSON text never holds one.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  using Json = nlohmann::ordered_json;
  Json::parser_callback_t guard = [](int depth, Json::parse_event_t event, Json&) {
    if ((event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start) &&
        depth >= MAX_JSON_DEPTH) {
      throw TooDeep{};
    }
    return true;
  };
  try {
    Json value = Json::parse(text.begin(), text.end(), guard, /*allow_exceptions=*/false);
    if (value.is_discarded()) return std::nullopt;
    return value;
  } catch (const TooDeep&) {
    return std::nullopt;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::string format_json(const nlohmann::ordered_json& value, bool ascii_only) {
  // Text that isn't valid UTF-8 can only come from inside the program; write a
  // replacement character rather than failing to save.
  std::string lf = value.dump(2, ' ', ascii_only, nlohmann::ordered_json::error_handler_t::replace);
  // Line breaks inside strings are escaped, so every raw LF is a line end.
  std::string out;
  out.reserve(lf.size() + lf.size() / 8);
  for (char c : lf) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

}  // namespace nalfor::storage
