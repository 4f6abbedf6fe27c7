#pragma once
// Getting Whisper models onto the disk: each size name has a public repository
// of CTranslate2 files, kept under MODELS_DIR/<size name>/. A presence check
// that never touches the network, and a download that writes each file as
// <file>.part while it arrives and renames it only once it is complete and
// checked. A complete download leaves a manifest (model_download_manifest.h)
// that later presence checks compare the files with. Processes that share the
// models folder take turns on a lock file in the model's folder.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http_client.h"

namespace nalfor::speech {

inline constexpr std::string_view DEFAULT_BASE_URL = "https://huggingface.co";
// Replaces DEFAULT_BASE_URL (a mirror, or a local server in tests).
inline constexpr std::string_view BASE_URL_ENV = "NALFOR_MODEL_BASE_URL";
inline constexpr std::string_view PART_SUFFIX = ".part";
// Beside a .part: the validator (ETag or Last-Modified) of the answer it began with.
inline constexpr std::string_view VALIDATOR_SUFFIX = ".validator";
// In the model's folder; held while the model is downloaded or mended.
inline constexpr std::string_view LOCK_FILE = "download.lock";
// Beside the model's folder: the files of a damaged model, set aside.
inline constexpr std::string_view DAMAGED_SUFFIX = ".damaged";

// The model is not complete on the disk.
class ModelNotFound : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Why a download failed, in the terms a user can act on.
enum class DownloadFailure {
  NoConnection,       // no connection, a broken one, or something in the way (a captive portal)
  ServerRefused,      // the server answered with an error status
  DiskFull,           // a file could not be written to the end
  FolderNotWritable,  // the model's folder or a file in it can't be made, opened or renamed
  Damaged,            // what arrived is not the file the server announced
};

// The model could not be fetched; the message says why.
class DownloadError : public std::runtime_error {
 public:
  explicit DownloadError(const std::string& what, DownloadFailure failure = DownloadFailure::NoConnection,
                         int status = 0)
      : std::runtime_error(what), failure_(failure), status_(status) {}
  DownloadFailure failure() const { return failure_; }
  int status() const { return status_; }  // the HTTP status for ServerRefused, else 0

 private:
  DownloadFailure failure_;
  int status_;
};

struct Repository {
  std::string id;  // "owner/name" on the hub
  // The files the engine needs; each as alternatives in order of preference
  // (the vocabulary comes as vocabulary.txt or vocabulary.json).
  std::vector<std::vector<std::string>> required;
  // Fetched too when the repository has them.
  std::vector<std::string> optional;
};

// The repository of a canonical size name; throws ModelNotFound for other names.
Repository repository_for(std::string_view name);

// True for the names a download may write: config.json, preprocessor_config.json,
// model.bin, tokenizer.json and vocabulary.*.
bool is_allowed_file(std::string_view file);

// MODELS_DIR/<name>.
std::filesystem::path model_dir(const std::filesystem::path& models_dir, std::string_view name);

// The model's directory when every required file (one of its alternatives) is
// there as a regular file (a .part never counts) and every file of its
// manifest has its recorded size. A model without a manifest (downloaded by an
// older version) is taken as it is. Throws ModelNotFound otherwise. No network.
std::filesystem::path find_local(std::string_view name, const std::filesystem::path& models_dir);
bool is_present(std::string_view name, const std::filesystem::path& models_dir) noexcept;

// The address that repository ids are appended to, without a trailing slash:
// https://..., or http://... only for a loopback host. Throws DownloadError.
std::string check_base_url(std::string_view url);
// NALFOR_MODEL_BASE_URL when set and not empty, else DEFAULT_BASE_URL; checked.
std::string model_base_url();

struct DownloadOptions {
  platform::HttpClient* http = nullptr;    // nullptr: the system's client
  std::optional<std::string> base_url;     // nullopt: model_base_url()
  int attempts = 3;                        // per file, for broken connections
  std::function<void(int attempt)> pause;  // between attempts; default sleeps 2 s per attempt made
  // Called once when another process holds the model's lock, before waiting for it.
  std::function<void()> waiting;
  // Called as the files arrive, with the bytes this call has received so far.
  std::function<void(std::uint64_t bytes)> progress;
};

// Fetches whatever is missing and returns the model's directory once every
// file is complete, with its manifest written. Calls for one model, from
// threads of this process or from other processes, run one after the other,
// so they never write the same .part file; one that waited finds the model
// complete and fetches nothing. A model whose files don't match its manifest
// is set aside and fetched whole. Throws DownloadError.
std::filesystem::path download_model(std::string_view name, const std::filesystem::path& models_dir,
                                     const DownloadOptions& options = {});

// For a model that is there but fails to load: sets its files aside and
// fetches it whole, under the same lock as download. Throws DownloadError.
std::filesystem::path download_model_again(std::string_view name, const std::filesystem::path& models_dir,
                                           const DownloadOptions& options = {});

// Whether the model's files are the ones downloaded, by the checksums of its
// manifest: Intact when model.bin (and every other file with a checksum)
// matches, Damaged when one differs or is missing, Unknown when the manifest
// holds no checksum for model.bin or is absent. Reads every byte.
enum class ModelContents { Intact, Damaged, Unknown };
ModelContents check_model_contents(std::string_view name, const std::filesystem::path& models_dir);

// Writes a manifest (sizes only) for a model that has none and has just
// loaded fine, so that later damage shows. False when it had one or the
// manifest could not be written (logged).
bool record_loaded_model(std::string_view name, const std::filesystem::path& models_dir) noexcept;

// The presence check, then the download if needed; the engine's loader uses it.
std::filesystem::path ensure_model(std::string_view name, const std::filesystem::path& models_dir,
                                   const DownloadOptions& options = {});

}  // namespace nalfor::speech
