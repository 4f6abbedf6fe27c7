#pragma once
// The record of a complete download, kept in the model's folder as
// manifest.json: each file's size, and its SHA-256 where it is known. Sizes
// are compared at every start (cheap); the checksums only when a model that
// matches its sizes still fails to load.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace nalfor::speech {

inline constexpr std::string_view MANIFEST_FILE = "manifest.json";

struct FileRecord {
  std::uint64_t size = 0;
  std::optional<std::string> sha256;  // 64 lower-case hex digits
};

struct Manifest {
  std::map<std::string, FileRecord> files;  // by file name in the model's folder
};

// The folder's manifest; nullopt when it has none. Throws std::runtime_error
// when one is there but can't be read or makes no sense.
std::optional<Manifest> read_manifest(const std::filesystem::path& dir);

// Replaces the folder's manifest in one step. Throws std::filesystem::filesystem_error.
void write_manifest(const std::filesystem::path& dir, const Manifest& manifest);

// What is wrong with the files by their sizes ("model.bin has 10 bytes where
// 300 were downloaded"); nullopt when every file is there with its size.
std::optional<std::string> size_mismatch(const std::filesystem::path& dir, const Manifest& manifest);

// The same by the checksums the manifest holds (files without one are not
// read); nullopt when every checksum matches.
std::optional<std::string> checksum_mismatch(const std::filesystem::path& dir, const Manifest& manifest);

// The SHA-256 of a file, read whole. Throws std::runtime_error.
std::string file_sha256(const std::filesystem::path& file);

}  // namespace nalfor::speech
