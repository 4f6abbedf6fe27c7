// HttpClient over libcurl. Proxies come from the usual environment variables
// (https_proxy, http_proxy, no_proxy), which libcurl reads by itself.
#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <exception>
#include <mutex>
#include <string>

#include "platform/http_client.h"

namespace nalfor::platform {
namespace {

// Owns the handle and the header list on every way out of get(), exceptions included. libcurl
// doesn't copy the list, so it has to live until the transfer is over.
struct CurlEasy {
  CURL* handle = curl_easy_init();
  curl_slist* headers = nullptr;
  ~CurlEasy() {
    if (headers) curl_slist_free_all(headers);
    if (handle) curl_easy_cleanup(handle);
  }
};

// What get() shares with the C callbacks through their user pointer. The two function pointers
// refer to get()'s own parameters and are valid only during that call.
struct Transfer {
  const std::function<bool(const HttpResponse&)>* on_response = nullptr;
  const std::function<bool(std::string_view)>* on_body = nullptr;
  HttpResponse response;
  bool headers_done = false;
  bool stopped = false;  // the caller asked to stop: not an error
  bool want_body = true;
  // An exception from a callback; carried past libcurl, which is C, and rethrown.
  std::exception_ptr failure;

  // Hands the response to the caller once, when the first body bytes arrive or after a transfer
  // without a body, and remembers the answer for later calls. Waiting that long means interim
  // responses have already been replaced.
  bool finish_headers() {
    if (!headers_done) {
      headers_done = true;
      want_body = (*on_response)(response);
    }
    return want_body;
  }
};

std::string trim(std::string_view s) {
  auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(b, e - b + 1));
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  if (line.rfind("HTTP/", 0) == 0) {
    // A new status line: an interim (1xx) response's headers are dropped.
    t->response.headers.clear();
    auto sp = line.find(' ');
    // "HTTP/1.1 206 Partial Content" has its first space at 8, so the three characters from 9 give
    // 206. A line without a space gives 0.
    t->response.status = sp == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
    return line.size();
  }
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    // Names are stored in lower case, so lookups must use lower case too: "ETag: x" is kept as
    // "etag" with the value "x". A repeated header keeps its last value.
    std::string name(line.substr(0, colon));
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    t->response.headers[name] = trim(line.substr(colon + 1));
  }
  return line.size();
}

// Returning n lets the transfer go on. A false from either callback, or an exception, ends it; if
// on_response declines, on_body is never called.
size_t on_write(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  try {
    if (t->finish_headers() && (*t->on_body)(std::string_view(data, n))) return n;
  } catch (...) {
    t->failure = std::current_exception();
  }
  t->stopped = true;
  // Makes curl_easy_perform() return an error, which get() tells from a network failure by the
  // stopped flag.
  return CURL_WRITEFUNC_ERROR;
}

class CurlHttpClient final : public HttpClient {
 public:
  CurlHttpClient() {
    // The global initialisation must run once before handles are used, even when several threads
    // create clients.
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  }

  void get(const HttpRequest& request, const std::function<bool(const HttpResponse&)>& on_response,
           const std::function<bool(std::string_view)>& on_body) override {
    CurlEasy easy;
    if (!easy.handle) throw HttpError("could not start an HTTP transfer");
    CURL* h = easy.handle;
    Transfer t;
    t.on_response = &on_response;
    t.on_body = &on_body;
    char error[CURL_ERROR_SIZE] = {};
    // A start of 1000 becomes "1000-": from byte 1000 to the end.
    std::string range = request.range_from ? std::to_string(*request.range_from) + "-" : std::string();

    curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    // Redirects are not followed; a 3xx answer reaches on_response with its Location header.
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    // Keeps libcurl from using signals for timeouts, which would be unsuitable with several
    // threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    // Keeps a proxy's reply to CONNECT away from on_header, so it is not mistaken for the server's
    // response.
    curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(h, CURLOPT_USERAGENT, "Nalfor");
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, long(request.connect_timeout_s));
    // Together with the next option this is an idle timeout: the transfer fails after staying
    // below 1 byte per second for idle_timeout_s. Its total duration has no limit, so a slow but
    // steady download can finish.
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, long(request.idle_timeout_s));
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_write);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
    if (!range.empty()) curl_easy_setopt(h, CURLOPT_RANGE, range.c_str());
    // If-Range asks for the partial content only if the file still matches the given validator;
    // otherwise the server sends the whole file with status 200.
    if (!range.empty() && request.if_range) {
      easy.headers = curl_slist_append(nullptr, ("If-Range: " + *request.if_range).c_str());
      if (!easy.headers) throw HttpError("could not start an HTTP transfer");
      curl_easy_setopt(h, CURLOPT_HTTPHEADER, easy.headers);
    }

    CURLcode rc = curl_easy_perform(h);
    // Checked before stopped, because an exception sets both and would otherwise be lost. Both
    // come before rc, which reports an error for a deliberate stop as well.
    if (t.failure) std::rethrow_exception(t.failure);
    if (t.stopped) return;
    if (rc != CURLE_OK) {
      std::string detail = error[0] ? error : curl_easy_strerror(rc);
      throw HttpError(request.url + ": " + detail);
    }
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    t.response.status = int(status);
    // Does nothing if on_write has already reported the response.
    t.finish_headers();  // a response without a body
  }
};

}  // namespace

std::unique_ptr<HttpClient> make_system_http_client() { return std::make_unique<CurlHttpClient>(); }

}  // namespace nalfor::platform
