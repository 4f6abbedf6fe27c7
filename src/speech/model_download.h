#pragma once
// Getting Whisper models onto the disk: each size name has a public repository
// of CTranslate2 files, kept under MODELS_DIR/<size name>/. A presence check
// that never touches the network, and a download that writes each file as
// <file>.part while it arrives and renames it only once it is complete and
// checked.
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http_client.h"

namespace nalfor::model_download {

inline constexpr std::string_view DEFAULT_BASE_URL = "https://huggingface.co";
// Replaces DEFAULT_BASE_URL (a mirror, or a local server in tests).
inline constexpr std::string_view BASE_URL_ENV = "NALFOR_MODEL_BASE_URL";
inline constexpr std::string_view PART_SUFFIX = ".part";

// The model is not complete on the disk.
class ModelNotFound : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The model could not be fetched; the message says why.
class DownloadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Repository {
  std::string id;                   // "owner/name" on the hub
  std::vector<std::string> files;   // every file the engine needs, from the allow-list
};

// The repository of a canonical size name; throws ModelNotFound for other names.
Repository repository_for(std::string_view name);

// True for the names a download may write: config.json, preprocessor_config.json,
// model.bin, tokenizer.json and vocabulary.*.
bool is_allowed_file(std::string_view file);

// MODELS_DIR/<name>.
std::filesystem::path model_dir(const std::filesystem::path& models_dir, std::string_view name);

// The model's directory when every required file is there as a regular file
// (a .part never counts). Throws ModelNotFound otherwise. No network.
std::filesystem::path find_local(std::string_view name, const std::filesystem::path& models_dir);
bool is_present(std::string_view name, const std::filesystem::path& models_dir) noexcept;

// The address that repository ids are appended to, without a trailing slash:
// https://..., or http://... only for a loopback host. Throws DownloadError.
std::string check_base_url(std::string_view url);
// NALFOR_MODEL_BASE_URL when set and not empty, else DEFAULT_BASE_URL; checked.
std::string base_url();

struct Options {
  platform::HttpClient* http = nullptr;   // nullptr: the system's client
  std::optional<std::string> base_url;    // nullopt: base_url()
  int attempts = 3;                       // per file, for broken connections
  std::function<void(int attempt)> pause; // between attempts; default sleeps 2 s per attempt made
};

// Fetches whatever is missing and returns the model's directory once every
// file is complete. Concurrent calls for one model in this process run one
// after the other, so they never write the same .part file. Throws DownloadError.
std::filesystem::path download(std::string_view name, const std::filesystem::path& models_dir,
                               const Options& options = {});

// The presence check, then the download if needed; the engine's loader uses it.
std::filesystem::path ensure(std::string_view name, const std::filesystem::path& models_dir,
                             const Options& options = {});

}  // namespace nalfor::model_download
