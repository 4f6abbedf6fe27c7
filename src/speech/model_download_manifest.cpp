/*
 * Turns a folder's manifest.json into a map of file records and back, and compares the files on
 * disk with such a map. Reading is strict: a malformed name, size or checksum rejects the whole
 * manifest, so the two mismatch checks can join the names to the folder without testing them
 * again. Both checks walk the map in name order and report the first difference as text, the size
 * check from file metadata alone, the checksum check by hashing content.
 */
#include "speech/model_download_manifest.h"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/environment.h"
#include "platform/file_replace.h"
#include "platform/sha256.h"

namespace nalfor::speech {
namespace fs = std::filesystem;

namespace {

// Upper-case digits are refused because checksum_mismatch compares digests as plain text.
bool is_sha256(const std::string& text) {
  return text.size() == 64 &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// A plain file name: the manifest never points outside its folder.
bool is_plain_name(const std::string& name) {
  // For example, "../model.bin" fails on the slash and "C:model.bin" on the colon.
  return !name.empty() && name != "." && name != ".." && name.find_first_of("/\\:") == std::string::npos;
}

}  // namespace

std::optional<Manifest> read_manifest(const fs::path& dir) {
  const fs::path file = dir / MANIFEST_FILE;
  std::error_code ec;
  // Only a certain absence counts as no manifest; if the lookup itself fails, the code goes on to
  // the read, which throws when the file can't be opened.
  if (!fs::exists(file, ec) && !ec) return std::nullopt;
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  if (!in) throw std::runtime_error("could not read " + platform::path_to_utf8(file));
  Manifest manifest;
  try {
    const auto json = nlohmann::json::parse(text.str());
    for (const auto& [name, entry] : json.at("files").items()) {
      if (!is_plain_name(name)) throw std::runtime_error("a file name that leaves the folder: " + name);
      FileRecord record;
      record.size = entry.at("size").get<std::uint64_t>();
      if (entry.contains("sha256")) {
        record.sha256 = entry.at("sha256").get<std::string>();
        if (!is_sha256(*record.sha256)) throw std::runtime_error("a checksum that is none: " + *record.sha256);
      }
      manifest.files[name] = std::move(record);
    }
  } catch (const std::exception& e) {
    throw std::runtime_error(platform::path_to_utf8(file) + " makes no sense: " + e.what());
  }
  // An empty list would pass both mismatch checks without looking at a single file.
  if (manifest.files.empty()) throw std::runtime_error(platform::path_to_utf8(file) + " lists no files");
  return manifest;
}

void write_manifest(const fs::path& dir, const Manifest& manifest) {
  nlohmann::ordered_json files = nlohmann::ordered_json::object();
  for (const auto& [name, record] : manifest.files) {
    nlohmann::ordered_json entry{{"size", record.size}};
    if (record.sha256) entry["sha256"] = *record.sha256;
    files[name] = std::move(entry);
  }
  std::string text = nlohmann::ordered_json{{"files", files}}.dump(2);
  // CR LF line ends, like every text file the program writes.
  std::string crlf;
  for (char c : text) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  crlf += "\r\n";
  // The text is written in full under a temporary name first, so a failed write leaves the
  // previous manifest.json in place.
  const fs::path temp = dir / (std::string(MANIFEST_FILE) + ".tmp");
  platform::write_file_durably(temp, crlf);
  platform::replace_file(temp, dir / MANIFEST_FILE);
}

std::optional<std::string> size_mismatch(const fs::path& dir, const Manifest& manifest) {
  for (const auto& [name, record] : manifest.files) {
    std::error_code ec;
    const std::uintmax_t size = fs::file_size(dir / name, ec);
    if (ec) return name + " is missing";
    if (size != record.size)
      return name + " has " + std::to_string(size) + " bytes where " + std::to_string(record.size) + " were downloaded";
  }
  return std::nullopt;
}

std::optional<std::string> checksum_mismatch(const fs::path& dir, const Manifest& manifest) {
  for (const auto& [name, record] : manifest.files) {
    // A manifest with sizes only therefore yields nullopt without any content having been
    // compared.
    if (!record.sha256) continue;
    std::string actual;
    try {
      actual = file_sha256(dir / name);
    } catch (const std::exception& e) {
      // A file that can't be read counts as a mismatch instead of throwing.
      return e.what();
    }
    if (actual != *record.sha256) return name + " has changed since it was downloaded (SHA-256 " + actual + ")";
  }
  return std::nullopt;
}

std::string file_sha256(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error("could not read " + platform::path_to_utf8(file));
  platform::Sha256 hasher;
  std::vector<char> buffer(1 << 20);
  while (in) {
    in.read(buffer.data(), std::streamsize(buffer.size()));
    // The last read usually comes up short and sets the fail bit, yet its bytes still count: a
    // 2,500,000-byte file gives two blocks of 1,048,576 and one of 402,848.
    if (in.gcount() > 0) hasher.update(std::string_view(buffer.data(), size_t(in.gcount())));
  }
  // Reaching the end also sets the fail bit, so only bad() tells a real read error apart.
  if (in.bad()) throw std::runtime_error("could not read " + platform::path_to_utf8(file));
  return hasher.hex_digest();
}

}  // namespace nalfor::speech
