#include "speech/model_download.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "base/log.h"
#include "platform/environment.h"
#include "platform/file_lock.h"
#include "platform/file_replace.h"
#include "platform/sha256.h"
#include "speech/model_download_manifest.h"

namespace nalfor::speech {
namespace fs = std::filesystem;

namespace {

constexpr int MAX_REDIRECTS = 10;
// The model's small files (configuration, vocabulary, tokenizer) are a few MB
// at most; a body that goes past this without an announced length is not one.
constexpr std::uint64_t MAX_METADATA_BYTES = 32ull * 1024 * 1024;

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return out;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool starts_with_ci(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && lower(s.substr(0, prefix.size())) == prefix;
}

struct Url {
  std::string scheme;     // lower case
  std::string authority;  // host[:port]
  std::string host;       // lower case, brackets kept for IPv6
  std::string path;       // from the first '/', may be empty
};

std::optional<Url> parse_url(std::string_view text) {
  auto sep = text.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  Url u;
  u.scheme = lower(text.substr(0, sep));
  std::string_view rest = text.substr(sep + 3);
  auto end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  u.path = end == std::string_view::npos ? std::string() : std::string(rest.substr(end));
  if (authority.empty() || authority.find('@') != std::string_view::npos) return std::nullopt;
  u.authority = std::string(authority);
  std::string_view host = authority;
  if (host.front() == '[') {
    auto close = host.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = host.substr(0, close + 1);
  } else if (auto colon = host.find(':'); colon != std::string_view::npos) {
    host = host.substr(0, colon);
  }
  if (host.empty()) return std::nullopt;
  u.host = lower(host);
  return u;
}

bool is_loopback_host(const std::string& host) {
  if (host == "localhost" || host == "[::1]") return true;
  // 127.0.0.0/8 written as four decimal numbers
  int parts = 0;
  size_t i = 0;
  std::vector<int> values;
  while (i <= host.size()) {
    size_t dot = host.find('.', i);
    std::string_view piece(host.data() + i, (dot == std::string::npos ? host.size() : dot) - i);
    if (piece.empty() || piece.size() > 3 || !std::all_of(piece.begin(), piece.end(), is_digit)) return false;
    values.push_back(std::stoi(std::string(piece)));
    ++parts;
    if (dot == std::string::npos) break;
    i = dot + 1;
  }
  return parts == 4 && values[0] == 127 && std::all_of(values.begin(), values.end(), [](int v) { return v <= 255; });
}

// May a request go to this address? https anywhere; plain http only on this machine.
bool acceptable(const Url& u) { return u.scheme == "https" || (u.scheme == "http" && is_loopback_host(u.host)); }

std::string resolve_location(const std::string& current, const std::string& location) {
  if (location.find("://") != std::string::npos) return location;
  auto u = parse_url(current);
  if (!u) return location;
  if (location.rfind("//", 0) == 0) return u->scheme + ":" + location;
  if (location.rfind('/', 0) == 0) return u->scheme + "://" + u->authority + location;
  std::string path = u->path.substr(0, u->path.find_first_of("?#"));
  path = path.substr(0, path.rfind('/') + 1);
  if (path.empty()) path = "/";
  return u->scheme + "://" + u->authority + path + location;
}

// A hex SHA-256 from an ETag-style header value ("abc...", W/"abc..."), if it is one.
std::optional<std::string> sha256_from_etag(const std::string* value) {
  if (!value) return std::nullopt;
  std::string v = *value;
  if (starts_with_ci(v, "w/")) v = v.substr(2);
  v.erase(std::remove(v.begin(), v.end(), '"'), v.end());
  v = lower(v);
  if (v.size() != 64 || !std::all_of(v.begin(), v.end(), is_hex)) return std::nullopt;
  return v;
}

std::optional<std::uint64_t> parse_u64(const std::string* value) {
  if (!value || value->empty() || !std::all_of(value->begin(), value->end(), is_digit)) return std::nullopt;
  try {
    return std::stoull(*value);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

bool looks_like_html(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  char head[512] = {};
  in.read(head, sizeof(head));
  std::string_view text(head, size_t(in.gcount()));
  // skip a byte-order mark and leading white space
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  return starts_with_ci(text, "<!doctype html") || starts_with_ci(text, "<html") || starts_with_ci(text, "<head") ||
         starts_with_ci(text, "<body");
}

// The server has no such file (404 or 410).
class NotOnServer : public DownloadError {
 public:
  using DownloadError::DownloadError;
};

// A body that went past the length it may have: stopped while it arrives, so
// that a server that never ends its answer cannot fill the disk.
class Overlong : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A failure worth another attempt that resumes the .part: the connection broke,
// the body ended early, or the server answered that it can't serve just now
// (5xx, 429), perhaps saying how long to wait.
class Retryable : public std::runtime_error {
 public:
  explicit Retryable(const std::string& what, int http_status = 0,
                     std::optional<std::chrono::seconds> wait = std::nullopt)
      : std::runtime_error(what), status(http_status), retry_after(wait) {}
  int status;  // the server's answer (5xx, 429); 0 for a broken transfer
  std::optional<std::chrono::seconds> retry_after;
};

// Longest wait that a Retry-After may ask for; a longer one is cut to this.
constexpr std::chrono::seconds MAX_RETRY_AFTER{60};

// Retry-After in seconds (the date form counts as no hint).
std::optional<std::chrono::seconds> retry_after(const std::string* value) {
  std::optional<std::uint64_t> seconds = parse_u64(value);
  if (!seconds) return std::nullopt;
  return std::chrono::seconds(std::min<std::uint64_t>(*seconds, MAX_RETRY_AFTER.count()));
}

struct FileJob {
  std::string url;
  std::string file;
  fs::path final_path;
  fs::path part_path;
  fs::path validator_path;
  bool loopback_allowed = false;
};

// A validator as it was written beside a .part: one line of visible ASCII.
std::optional<std::string> read_validator(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::string line;
  if (!std::getline(in, line) || line.empty() || line.size() > 256) return std::nullopt;
  if (!std::all_of(line.begin(), line.end(), [](unsigned char c) { return c >= 0x20 && c < 0x7f; }))
    return std::nullopt;
  return line;
}

// What If-Range may carry for this answer: a strong ETag, else Last-Modified.
std::optional<std::string> validator_of(const platform::HttpResponse& r) {
  if (const std::string* etag = r.header("etag"); etag && !etag->empty() && !starts_with_ci(*etag, "w/")) return *etag;
  if (const std::string* modified = r.header("last-modified"); modified && !modified->empty()) return *modified;
  return std::nullopt;
}

void forget_part(const FileJob& job) {
  std::error_code ec;
  fs::remove(job.part_path, ec);
  fs::remove(job.validator_path, ec);
}

void hash_existing(platform::Sha256& hasher, const fs::path& part, std::uint64_t bytes) {
  std::ifstream in(part, std::ios::binary);
  std::vector<char> buffer(1 << 20);
  while (bytes > 0 && in) {
    in.read(buffer.data(), std::streamsize(std::min<std::uint64_t>(bytes, buffer.size())));
    auto got = in.gcount();
    if (got <= 0) break;
    hasher.update(std::string_view(buffer.data(), size_t(got)));
    bytes -= std::uint64_t(got);
  }
  if (bytes != 0)
    throw DownloadError("could not read " + platform::path_to_utf8(part), DownloadFailure::FolderNotWritable);
}

// One attempt at one file: resume or start the .part, follow redirects, check
// and rename. Returns the file's size and checksum. Throws Retryable for
// broken transfers, DownloadError otherwise.
FileRecord fetch_once(platform::HttpClient& http, const FileJob& job) {
  std::error_code ec;
  std::uint64_t offset = fs::is_regular_file(job.part_path, ec) ? fs::file_size(job.part_path, ec) : 0;
  if (ec) offset = 0;

  std::optional<std::string> announced_sha;
  std::optional<std::uint64_t> announced_size;
  std::string url = job.url;
  bool restarted_once = false;
  for (int hop = 0;; ++hop) {
    if (hop > MAX_REDIRECTS) throw DownloadError("too many redirects for " + job.url);
    auto parsed = parse_url(url);
    if (!parsed || !(parsed->scheme == "https" || (job.loopback_allowed && acceptable(*parsed))))
      throw DownloadError("refusing to fetch " + job.file + " from " + url);

    auto hasher = std::make_unique<platform::Sha256>();
    if (offset > 0) hash_existing(*hasher, job.part_path, offset);

    std::optional<std::string> next;
    bool restart = false;
    bool part_complete = false;
    std::ofstream out;
    std::uint64_t written = offset;
    std::optional<std::uint64_t> expected_total;

    auto on_response = [&](const platform::HttpResponse& r) -> bool {
      // The hub announces an LFS file's checksum and size on the redirect to its storage.
      if (!announced_sha) announced_sha = sha256_from_etag(r.header("x-linked-etag"));
      if (!announced_size) announced_size = parse_u64(r.header("x-linked-size"));
      if (r.status >= 300 && r.status < 400 && r.status != 304) {
        const std::string* location = r.header("location");
        if (!location || location->empty())
          throw DownloadError("HTTP " + std::to_string(r.status) + " without a location for " + url);
        next = resolve_location(url, *location);
        return false;
      }
      if (r.status == 416 && offset > 0) {
        // Nothing left to send: the .part may already be the whole file
        // ("bytes */TOTAL"); otherwise it is no prefix the server can continue.
        const std::string* range = r.header("content-range");
        if (range && range->rfind("bytes */", 0) == 0) {
          std::string total_text = range->substr(8);
          std::optional<std::uint64_t> total = parse_u64(&total_text);
          part_complete = total && *total == offset;
        }
        restart = !part_complete;
        return false;
      }
      if (r.status == 404 || r.status == 410)
        throw NotOnServer("HTTP " + std::to_string(r.status) + " for " + url, DownloadFailure::ServerRefused, r.status);
      if (r.status == 429 || (r.status >= 500 && r.status <= 599))
        throw Retryable("HTTP " + std::to_string(r.status) + " for " + url, r.status,
                        retry_after(r.header("retry-after")));
      if (r.status != 200 && r.status != 206)
        throw DownloadError("HTTP " + std::to_string(r.status) + " for " + url, DownloadFailure::ServerRefused,
                            r.status);
      if (const std::string* type = r.header("content-type"); type && starts_with_ci(*type, "text/html"))
        throw DownloadError("got a web page instead of " + job.file + " from " + url +
                            " (a captive portal or proxy in the way?)");
      if (!announced_sha) announced_sha = sha256_from_etag(r.header("etag"));
      auto length = parse_u64(r.header("content-length"));
      if (r.status == 206) {
        // Content-Range: bytes START-END/TOTAL
        const std::string* range = r.header("content-range");
        std::uint64_t start = 0;
        std::optional<std::uint64_t> total;
        if (range) {
          std::string v = *range;
          auto sp = v.find(' '), dash = v.find('-'), slash = v.find('/');
          if (sp != std::string::npos && dash != std::string::npos && dash > sp) {
            std::string s = v.substr(sp + 1, dash - sp - 1);
            auto st = parse_u64(&s);
            if (st)
              start = *st;
            else
              range = nullptr;
          } else {
            range = nullptr;
          }
          if (slash != std::string::npos) {
            std::string t = v.substr(slash + 1);
            total = parse_u64(&t);
          }
        }
        if (!range || start != offset) {
          // Not the part asked for: start the file over (once) rather than fail at every start.
          if (restarted_once) throw DownloadError("the server sent an unexpected part of " + job.file + " from " + url);
          restart = true;
          return false;
        }
        expected_total = total ? total : (length ? std::optional(offset + *length) : std::nullopt);
      } else {
        // A whole file: a fresh start, a server that ignores ranges, or one
        // whose file changed since the .part began (If-Range).
        offset = 0;
        written = 0;
        hasher = std::make_unique<platform::Sha256>();
        expected_total = length;
      }
      // Without a length there is no telling a complete body from a cut one,
      // unless a checksum says so.
      if (!announced_size && !expected_total && !announced_sha)
        throw DownloadError("the server did not say how long " + job.file + " is (from " + url + ")");
      if (r.status == 206) {
        out.open(job.part_path, std::ios::binary | std::ios::app);
      } else {
        out.open(job.part_path, std::ios::binary | std::ios::trunc);
        // A later resume asks for the rest of this very version.
        if (std::optional<std::string> validator = validator_of(r)) {
          std::ofstream(job.validator_path, std::ios::binary | std::ios::trunc) << *validator << '\n';
        } else {
          fs::remove(job.validator_path, ec);
        }
      }
      if (!out)
        throw DownloadError("could not write " + platform::path_to_utf8(job.part_path),
                            DownloadFailure::FolderNotWritable);
      return true;
    };
    auto on_body = [&](std::string_view bytes) -> bool {
      std::optional<std::uint64_t> limit = announced_size ? announced_size : expected_total;
      // The small files stay small whatever the server announces.
      const bool capped = job.file != "model.bin" && (!limit || *limit > MAX_METADATA_BYTES);
      if (capped) limit = MAX_METADATA_BYTES;
      if (limit && written + bytes.size() > *limit)
        throw Overlong(job.file + (capped ? " is larger than such a file can be" : " is larger than announced") +
                       " (more than " + std::to_string(*limit) + " bytes)");
      out.write(bytes.data(), std::streamsize(bytes.size()));
      if (!out)
        throw DownloadError("could not write " + platform::path_to_utf8(job.part_path) + " (disk full?)",
                            DownloadFailure::DiskFull);
      hasher->update(bytes);
      written += bytes.size();
      return true;
    };

    try {
      platform::HttpRequest request;
      request.url = url;
      if (offset > 0) {
        request.range_from = offset;
        request.if_range = read_validator(job.validator_path);
      }
      http.get(request, on_response, on_body);
    } catch (const platform::HttpError& e) {
      throw Retryable(e.what());
    } catch (const Overlong& e) {
      out.close();
      forget_part(job);
      throw DownloadError(e.what(), DownloadFailure::Damaged);
    }
    if (next) {
      url = *next;
      continue;
    }
    if (restart) {
      forget_part(job);
      offset = 0;
      url = job.url;
      restarted_once = true;
      continue;
    }
    if (part_complete) expected_total = written;
    if (out.is_open()) {
      out.close();
      if (out.fail())
        throw DownloadError("could not write " + platform::path_to_utf8(job.part_path) + " (disk full?)",
                            DownloadFailure::DiskFull);
    }

    std::optional<std::uint64_t> size = announced_size ? announced_size : expected_total;
    if (size && written < *size)
      throw Retryable(job.file + " ended after " + std::to_string(written) + " of " + std::to_string(*size) + " bytes");
    auto discard = [&](const std::string& why) {
      forget_part(job);
      throw DownloadError(why, DownloadFailure::Damaged);
    };
    if (size && written > *size)
      discard(job.file + " is larger than announced (" + std::to_string(written) + " of " + std::to_string(*size) +
              " bytes)");
    if (expected_total && written != *expected_total)
      discard(job.file + " does not have the length the server announced");
    if (looks_like_html(job.part_path)) {
      forget_part(job);
      throw DownloadError("got a web page instead of " + job.file + " from " + url +
                          " (a captive portal or proxy in the way?)");
    }
    std::string actual = hasher->hex_digest();
    if (announced_sha && actual != *announced_sha)
      discard(job.file + " is corrupt: SHA-256 " + actual + " where the server announced " + *announced_sha);
    try {
      // Tried again for a while when a virus scanner holds the new file.
      platform::replace_file(job.part_path, job.final_path);
    } catch (const fs::filesystem_error& e) {
      throw DownloadError("could not rename " + platform::path_to_utf8(job.part_path) + ": " + e.code().message(),
                          DownloadFailure::FolderNotWritable);
    }
    fs::remove(job.validator_path, ec);
    return FileRecord{written, actual};
  }
}

std::mutex& model_mutex(const fs::path& dir) {
  // Never destroyed: a download may still be running while the process ends.
  static std::mutex* guard = new std::mutex;
  static auto* mutexes = new std::map<fs::path, std::unique_ptr<std::mutex>>;
  std::lock_guard lock(*guard);
  auto& m = (*mutexes)[dir.lexically_normal()];
  if (!m) m = std::make_unique<std::mutex>();
  return *m;
}

// Every file a model of the repository may have.
std::vector<std::string> files_of(const Repository& repo) {
  std::vector<std::string> files;
  for (const auto& alternatives : repo.required) files.insert(files.end(), alternatives.begin(), alternatives.end());
  files.insert(files.end(), repo.optional.begin(), repo.optional.end());
  return files;
}

fs::path damaged_dir(const fs::path& models_dir, std::string_view name) {
  return models_dir / platform::path_from_utf8(std::string(name) + std::string(DAMAGED_SUFFIX));
}

// Moves every file of the model's folder but the lock file (which the caller
// holds) into <name>.damaged, replacing an older one.
void set_aside(std::string_view name, const fs::path& models_dir) {
  const fs::path dir = model_dir(models_dir, name);
  const fs::path aside = damaged_dir(models_dir, name);
  std::error_code ec;
  fs::remove_all(aside, ec);
  fs::create_directories(aside, ec);
  if (ec)
    throw DownloadError("could not create " + platform::path_to_utf8(aside) + ": " + ec.message(),
                        DownloadFailure::FolderNotWritable);
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    if (entry.path().filename() == platform::path_from_utf8(LOCK_FILE)) continue;
    fs::rename(entry.path(), aside / entry.path().filename(), ec);
    if (ec)
      throw DownloadError("could not move " + platform::path_to_utf8(entry.path()) + " aside: " + ec.message(),
                          DownloadFailure::FolderNotWritable);
  }
  if (ec)
    throw DownloadError("could not list " + platform::path_to_utf8(dir) + ": " + ec.message(),
                        DownloadFailure::FolderNotWritable);
}

}  // namespace

Repository repository_for(std::string_view name) {
  // Plain constants: the preparation thread may still look here while the process ends.
  static constexpr std::string_view SYSTRAN_SIZES[] = {"tiny",     "tiny.en",  "base",    "base.en",
                                                       "small",    "small.en", "medium",  "medium.en",
                                                       "large-v1", "large-v2", "large-v3"};
  Repository repo;
  if (name == "large-v3-turbo") {
    repo.id = "mobiuslabsgmbh/faster-whisper-large-v3-turbo";
  } else {
    for (std::string_view size : SYSTRAN_SIZES)
      if (size == name) repo.id = "Systran/faster-whisper-" + std::string(size);
  }
  if (repo.id.empty()) throw ModelNotFound("no model repository for '" + std::string(name) + "'");
  // The later conversions (128 mel bands) carry their feature settings and a JSON vocabulary.
  bool v3 = name == "large-v3" || name == "large-v3-turbo";
  repo.required = {{"config.json"}, {"model.bin"}};
  if (v3) repo.required.push_back({"preprocessor_config.json"});
  repo.required.push_back(v3 ? std::vector<std::string>{"vocabulary.json", "vocabulary.txt"}
                             : std::vector<std::string>{"vocabulary.txt", "vocabulary.json"});
  repo.optional = {"tokenizer.json"};
  return repo;
}

bool is_allowed_file(std::string_view file) {
  return file == "config.json" || file == "preprocessor_config.json" || file == "model.bin" ||
         file == "tokenizer.json" ||
         (file.rfind("vocabulary.", 0) == 0 && file.find_first_of("/\\") == std::string_view::npos &&
          file.find("..") == std::string_view::npos);
}

fs::path model_dir(const fs::path& models_dir, std::string_view name) {
  return models_dir / platform::path_from_utf8(name);
}

fs::path find_local(std::string_view name, const fs::path& models_dir) {
  Repository repo = repository_for(name);
  fs::path dir = model_dir(models_dir, name);
  for (const auto& alternatives : repo.required) {
    bool found = std::any_of(alternatives.begin(), alternatives.end(), [&](const std::string& file) {
      std::error_code ec;
      return fs::is_regular_file(dir / file, ec);
    });
    if (!found)
      throw ModelNotFound("model '" + std::string(name) + "' is missing " + alternatives.front() + " in " +
                          platform::path_to_utf8(dir));
  }
  std::optional<std::string> wrong;
  try {
    if (std::optional<Manifest> manifest = read_manifest(dir)) {
      // The engine never needs the optional files: one that went missing is no damage.
      for (const std::string& file : repo.optional) {
        std::error_code ec;
        if (!fs::exists(dir / file, ec)) manifest->files.erase(file);
      }
      wrong = size_mismatch(dir, *manifest);
    }
  } catch (const std::exception& e) {
    wrong = e.what();
  }
  if (wrong) throw ModelNotFound("model '" + std::string(name) + "' is damaged: " + *wrong);
  return dir;
}

bool is_present(std::string_view name, const fs::path& models_dir) noexcept {
  try {
    find_local(name, models_dir);
    return true;
  } catch (...) {
    return false;
  }
}

std::string check_base_url(std::string_view url) {
  std::string text(url);
  while (!text.empty() && text.back() == '/') text.pop_back();
  bool clean = std::none_of(text.begin(), text.end(), [](unsigned char c) { return c <= ' ' || c == 0x7f; });
  auto parsed = parse_url(text);
  if (!clean || !parsed || !acceptable(*parsed) || parsed->path.find_first_of("?#") != std::string::npos)
    throw DownloadError(std::string(BASE_URL_ENV) +
                        " must be an https:// address (http:// only for this machine): " + std::string(url));
  return text;
}

std::string model_base_url() {
  auto value = platform::get_env(BASE_URL_ENV);
  if (!value || value->empty()) return std::string(DEFAULT_BASE_URL);
  return check_base_url(*value);
}

namespace {

// download and download_again: with the model's lock held, set the old files
// aside when asked to or when they don't match their manifest, then fetch
// what is missing.
// Counts the body bytes that pass through to the real client.
class CountingHttpClient : public platform::HttpClient {
 public:
  CountingHttpClient(platform::HttpClient& inner, const std::function<void(std::uint64_t)>& progress)
      : inner_(inner), progress_(progress) {}

  void get(const platform::HttpRequest& request, const std::function<bool(const platform::HttpResponse&)>& on_response,
           const std::function<bool(std::string_view)>& on_body) override {
    inner_.get(request, on_response, [&](std::string_view bytes) {
      received_ += bytes.size();
      progress_(received_);
      return on_body(bytes);
    });
  }

 private:
  platform::HttpClient& inner_;
  const std::function<void(std::uint64_t)>& progress_;
  std::uint64_t received_ = 0;
};

fs::path fetch_model(std::string_view name, const fs::path& models_dir, const DownloadOptions& options, bool again) {
  Repository repo = [&] {
    try {
      return repository_for(name);
    } catch (const ModelNotFound& e) {
      throw DownloadError(e.what());
    }
  }();
  std::string base = check_base_url(options.base_url ? *options.base_url : model_base_url());
  auto parsed_base = parse_url(base);
  bool loopback = parsed_base && parsed_base->scheme == "http";

  std::unique_ptr<platform::HttpClient> own;
  platform::HttpClient* http = options.http;
  if (!http) {
    own = platform::make_system_http_client();
    http = own.get();
  }
  std::optional<CountingHttpClient> counting;
  if (options.progress) http = &counting.emplace(*http, options.progress);
  fs::path dir = model_dir(models_dir, name);
  std::lock_guard lock(model_mutex(dir));
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec)
    throw DownloadError("could not create " + platform::path_to_utf8(dir) + ": " + ec.message(),
                        DownloadFailure::FolderNotWritable);
  // Another process (the tray, or nalfor-transcribe) may be fetching the same model.
  const fs::path lock_path = dir / platform::path_from_utf8(LOCK_FILE);
  auto take_lock = [&](bool wait) -> std::optional<platform::FileLock> {
    try {
      return wait ? platform::FileLock::acquire(lock_path) : platform::FileLock::try_acquire(lock_path);
    } catch (const std::system_error& e) {
      throw DownloadError(e.what(), DownloadFailure::FolderNotWritable);
    }
  };
  std::optional<platform::FileLock> held = take_lock(false);
  if (!held) {
    if (options.waiting) options.waiting();
    held = take_lock(true);
  }

  bool set_aside_now = again;
  if (!again) {
    try {
      find_local(name, models_dir);
      return dir;  // complete: perhaps the other process finished it meanwhile
    } catch (const ModelNotFound& e) {
      // Files that don't match the manifest of a finished download won't mend by resuming.
      std::error_code exists_ec;
      if (fs::exists(dir / platform::path_from_utf8(MANIFEST_FILE), exists_ec)) {
        base::log_line(std::string("Nalfor: ") + e.what() + "; downloading it again");
        set_aside_now = true;
      }
    }
  }
  if (set_aside_now) set_aside(name, models_dir);

  Manifest manifest;
  // One file, with retries that resume its .part. Throws NotOnServer when the server has no such file.
  auto fetch = [&](const std::string& file) {
    if (!is_allowed_file(file)) throw DownloadError("refusing to fetch " + file);
    FileJob job{base + "/" + repo.id + "/resolve/main/" + file,
                file,
                dir / file,
                dir / (file + std::string(PART_SUFFIX)),
                dir / (file + std::string(PART_SUFFIX) + std::string(VALIDATOR_SUFFIX)),
                loopback};
    for (int attempt = 1;; ++attempt) {
      try {
        manifest.files[file] = fetch_once(*http, job);
        return;
      } catch (const Retryable& e) {
        if (attempt >= std::max(1, options.attempts)) {
          throw DownloadError("could not download " + file + " of model '" + std::string(name) + "': " + e.what(),
                              e.status ? DownloadFailure::ServerRefused : DownloadFailure::NoConnection, e.status);
        }
        if (options.pause) {
          options.pause(attempt);
        } else {
          std::this_thread::sleep_for(
              std::max(std::chrono::seconds(2 * attempt), e.retry_after.value_or(std::chrono::seconds(0))));
        }
      } catch (const fs::filesystem_error& e) {
        throw DownloadError(e.what(), DownloadFailure::FolderNotWritable);
      }
    }
  };
  auto have = [&](const std::string& file) { return fs::is_regular_file(dir / file, ec); };

  for (const auto& alternatives : repo.required) {
    if (std::any_of(alternatives.begin(), alternatives.end(), have)) continue;
    // Mirrors may hold another form of the file (vocabulary.json or .txt): the first one found is taken.
    for (size_t i = 0; i < alternatives.size(); ++i) {
      try {
        fetch(alternatives[i]);
        break;
      } catch (const NotOnServer& e) {
        if (i + 1 == alternatives.size())
          throw DownloadError(
              "could not download " + alternatives.front() + " of model '" + std::string(name) + "': " + e.what(),
              DownloadFailure::ServerRefused, e.status());
      }
    }
  }
  for (const auto& file : repo.optional) {
    if (have(file)) continue;
    try {
      fetch(file);
    } catch (const NotOnServer&) {
      // not needed by the engine; fine when the repository lacks it
    } catch (const DownloadError& e) {
      // Not needed by the engine either: a failure here never fails the model.
      base::log_line("Nalfor: skipped the optional " + file + " of model '" + std::string(name) + "': " + e.what());
    }
  }
  try {
    find_local(name, models_dir);
  } catch (const ModelNotFound& e) {
    throw DownloadError(e.what());
  }
  // The manifest lists every file of the model: those fetched now with their
  // checksums, those an earlier, interrupted run completed with their sizes.
  for (const std::string& file : files_of(repo)) {
    std::error_code file_ec;
    if (manifest.files.count(file) || !fs::is_regular_file(dir / file, file_ec)) continue;
    manifest.files[file].size = fs::file_size(dir / file, file_ec);
  }
  try {
    write_manifest(dir, manifest);
  } catch (const std::exception& e) {
    // The model is complete all the same; it just counts as one of unknown origin.
    base::log_line("Nalfor: could not write the manifest of model '" + std::string(name) + "': " + e.what());
  }
  fs::remove_all(damaged_dir(models_dir, name), ec);
  return dir;
}

}  // namespace

fs::path download_model(std::string_view name, const fs::path& models_dir, const DownloadOptions& options) {
  return fetch_model(name, models_dir, options, false);
}

fs::path download_model_again(std::string_view name, const fs::path& models_dir, const DownloadOptions& options) {
  return fetch_model(name, models_dir, options, true);
}

ModelContents check_model_contents(std::string_view name, const fs::path& models_dir) {
  const fs::path dir = model_dir(models_dir, name);
  std::optional<Manifest> manifest;
  try {
    manifest = read_manifest(dir);
  } catch (const std::exception&) {
    return ModelContents::Damaged;
  }
  if (!manifest) return ModelContents::Unknown;
  if (size_mismatch(dir, *manifest) || checksum_mismatch(dir, *manifest)) return ModelContents::Damaged;
  auto model = manifest->files.find("model.bin");
  return model != manifest->files.end() && model->second.sha256 ? ModelContents::Intact : ModelContents::Unknown;
}

bool record_loaded_model(std::string_view name, const fs::path& models_dir) noexcept {
  try {
    const fs::path dir = find_local(name, models_dir);
    std::error_code ec;
    if (fs::exists(dir / platform::path_from_utf8(MANIFEST_FILE), ec) || ec) return false;
    Manifest manifest;
    for (const std::string& file : files_of(repository_for(name)))
      if (fs::is_regular_file(dir / file)) manifest.files[file].size = fs::file_size(dir / file);
    write_manifest(dir, manifest);
    return true;
  } catch (const std::exception& e) {
    base::log_line("Nalfor: could not write the manifest of model '" + std::string(name) + "': " + e.what());
    return false;
  }
}

fs::path ensure_model(std::string_view name, const fs::path& models_dir, const DownloadOptions& options) {
  if (is_present(name, models_dir)) return model_dir(models_dir, name);
  return download_model(name, models_dir, options);
}

}  // namespace nalfor::speech
