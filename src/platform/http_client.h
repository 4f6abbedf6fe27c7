#pragma once
// Plain HTTP(S) GET for downloads. One request per call and no redirects
// followed: the caller sees every response's headers (a mirror's redirect can
// carry the file's size and checksum) and decides where it may be sent next.
// TLS certificates are always verified; the system's proxy settings apply.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace nalfor::platform {

// The request could not be made or the connection broke: name resolution,
// refused or dropped connections, TLS failures, timeouts.
class HttpError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct HttpRequest {
  std::string url;
  // Bytes to skip: when set, a "Range: bytes=N-" header is sent.
  std::optional<std::uint64_t> range_from;
  // With range_from: an "If-Range" header with this validator (an ETag or a
  // Last-Modified date), so that a file that changed answers whole (200)
  // instead of continuing another version.
  std::optional<std::string> if_range;
  // Give up when connecting takes longer, or when no byte arrives for this long.
  int connect_timeout_s = 30;
  int idle_timeout_s = 60;
};

struct HttpResponse {
  int status = 0;
  // Header names in lower case; for repeated headers the last value wins.
  std::map<std::string, std::string> headers;

  const std::string* header(std::string_view lower_name) const {
    auto it = headers.find(std::string(lower_name));
    return it == headers.end() ? nullptr : &it->second;
  }
};

class HttpClient {
 public:
  virtual ~HttpClient() = default;

  // Sends the request. on_response sees the status line and headers once,
  // before any body byte; returning false skips the body. on_body gets the
  // body in pieces as it arrives; returning false aborts the transfer (no
  // error is raised for that). Throws HttpError when the transfer fails,
  // including a body cut short of its announced length.
  virtual void get(const HttpRequest& request, const std::function<bool(const HttpResponse&)>& on_response,
                   const std::function<bool(std::string_view)>& on_body) = 0;
};

// libcurl on Linux, WinHTTP on Windows.
std::unique_ptr<HttpClient> make_system_http_client();

}  // namespace nalfor::platform
