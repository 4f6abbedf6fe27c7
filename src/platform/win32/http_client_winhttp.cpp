// HttpClient over WinHTTP. The session uses the system's proxy configuration;
// certificate errors are never ignored.
#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <cwctype>
#include <string>
#include <vector>

#include "platform/http_client.h"
#include "platform/win32/utf.h"

namespace nalfor::platform {
namespace {

using win32::narrow;
using win32::widen;

// Owns one WinHTTP handle. In get() the session, connection and request are declared in that
// order, so every return or throw closes them in reverse, children before parents.
struct Handle {
  HINTERNET h = nullptr;
  explicit Handle(HINTERNET handle) : h(handle) {}
  ~Handle() {
    if (h) WinHttpCloseHandle(h);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
};

[[noreturn]] void fail(const std::string& url, const char* what) {
  // Read before anything else, since the calls below may overwrite the thread's last error.
  DWORD code = GetLastError();
  std::string text;
  wchar_t* buffer = nullptr;
  // WinHTTP's own error texts live in winhttp.dll, the others in the system table, so both are
  // searched. The buffer is allocated by the call and must go back through LocalFree.
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_FROM_SYSTEM |
                               FORMAT_MESSAGE_IGNORE_INSERTS,
                           GetModuleHandleW(L"winhttp.dll"), code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  if (n && buffer) {
    text = narrow(std::wstring_view(buffer, n));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  }
  if (buffer) LocalFree(buffer);
  std::string message = url + ": " + what + " failed (error " + std::to_string(code) + ")";
  if (!text.empty()) message += ": " + text;
  throw HttpError(message);
}

std::string lower(std::string s) {
  // The unsigned char parameter matters: tolower is undefined for negative values other than EOF,
  // which a plain char can hold for non-ASCII bytes.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return s;
}

std::string trim(std::string_view s) {
  auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(b, e - b + 1));
}

HINTERNET open_session() {
  // The automatic policy (system settings, then auto-detection) needs Windows 8.1;
  // fall back to the configured proxy where it is missing.
  HINTERNET s =
      WinHttpOpen(L"Nalfor", WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
  if (!s)
    s = WinHttpOpen(L"Nalfor", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
  return s;
}

class WinHttpClient final : public HttpClient {
 public:
  // Runs one blocking GET on the calling thread. on_response sees the status and headers before
  // any body is read, then on_body gets the body piece by piece. Either callback stops the
  // transfer without an error by returning false; failures throw HttpError.
  void get(const HttpRequest& request, const std::function<bool(const HttpResponse&)>& on_response,
           const std::function<bool(std::string_view)>& on_body) override {
    const std::string& url = request.url;
    std::wstring wurl = widen(url);
    URL_COMPONENTS parts{};
    parts.dwStructSize = sizeof(parts);
    // A length of -1 with a null pointer asks for pointers into wurl instead of copies. The parts
    // are not null-terminated, so they are copied by length below, and wurl must stay alive until
    // then.
    parts.dwHostNameLength = DWORD(-1);
    parts.dwUrlPathLength = DWORD(-1);
    parts.dwExtraInfoLength = DWORD(-1);
    parts.dwSchemeLength = DWORD(-1);
    if (!WinHttpCrackUrl(wurl.c_str(), 0, 0, &parts)) fail(url, "parsing the address");
    if (parts.nScheme != INTERNET_SCHEME_HTTP && parts.nScheme != INTERNET_SCHEME_HTTPS)
      throw HttpError(url + ": only http and https are supported");
    std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
    std::wstring path(parts.lpszUrlPath, parts.dwUrlPathLength);
    // The query comes separately: for /a?b=1 the path is /a and the extra part ?b=1, and the
    // request needs both.
    if (parts.lpszExtraInfo) path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
    if (path.empty()) path = L"/";

    Handle session(open_session());
    if (!session.h) fail(url, "opening an HTTP session");
    int connect_ms = request.connect_timeout_s * 1000;
    int idle_ms = request.idle_timeout_s * 1000;
    // The four limits are for resolving, connecting, sending and receiving. The idle limit applies
    // to single operations, so a long download may exceed it in total as long as data keeps
    // coming.
    WinHttpSetTimeouts(session.h, connect_ms, connect_ms, idle_ms, idle_ms);
    Handle connection(WinHttpConnect(session.h, host.c_str(), parts.nPort, 0));
    if (!connection.h) fail(url, "connecting");
    DWORD flags = parts.nScheme == INTERNET_SCHEME_HTTPS ? WINHTTP_FLAG_SECURE : 0;
    Handle req(WinHttpOpenRequest(connection.h, L"GET", path.c_str(), nullptr, WINHTTP_NO_REFERER,
                                  WINHTTP_DEFAULT_ACCEPT_TYPES, flags));
    if (!req.h) fail(url, "opening the request");
    // A 3xx answer reaches on_response as it is, and following it is left to the caller.
    DWORD feature = WINHTTP_DISABLE_REDIRECTS;
    WinHttpSetOption(req.h, WINHTTP_OPTION_DISABLE_FEATURE, &feature, sizeof(feature));

    std::wstring extra;
    if (request.range_from) {
      // Starting at 100 gives "bytes=100-", everything from offset 100 on. A server may ignore the
      // range and send the whole file with status 200, so the caller must look at the status
      // before appending.
      extra = L"Range: bytes=" + std::to_wstring(*request.range_from) + L"-\r\n";
      // With If-Range the server sends the partial body only if the file still matches the
      // validator, otherwise the whole file. It has no meaning without a range, hence the nesting.
      if (request.if_range) extra += L"If-Range: " + widen(*request.if_range) + L"\r\n";
    }
    if (!WinHttpSendRequest(req.h, extra.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : extra.c_str(),
                            extra.empty() ? 0 : DWORD(-1), WINHTTP_NO_REQUEST_DATA, 0, 0, 0))
      fail(url, "sending the request");
    if (!WinHttpReceiveResponse(req.h, nullptr)) fail(url, "receiving the response");

    HttpResponse response;
    DWORD status = 0, size = sizeof(status);
    if (!WinHttpQueryHeaders(req.h, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, WINHTTP_HEADER_NAME_BY_INDEX,
                             &status, &size, WINHTTP_NO_HEADER_INDEX))
      fail(url, "reading the status");
    response.status = int(status);
    DWORD bytes = 0;
    // This call is expected to fail: without a buffer it only stores the needed size in bytes, not
    // characters.
    WinHttpQueryHeaders(req.h, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX, nullptr, &bytes,
                        WINHTTP_NO_HEADER_INDEX);
    if (bytes > 0) {
      std::vector<wchar_t> raw(bytes / sizeof(wchar_t) + 1);
      if (WinHttpQueryHeaders(req.h, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX, raw.data(), &bytes,
                              WINHTTP_NO_HEADER_INDEX)) {
        std::string text = narrow(std::wstring_view(raw.data(), bytes / sizeof(wchar_t)));
        size_t pos = text.find("\r\n");  // skip the status line
        // pos is at the line break before the next header. In "HTTP/1.1 200 OK\r\nA: b\r\n\r\n" it
        // starts at 15, the line runs from 17 to the break at 21, and the empty last line has no
        // colon and is skipped.
        while (pos != std::string::npos && pos + 2 < text.size()) {
          size_t end = text.find("\r\n", pos + 2);
          std::string_view line(text.data() + pos + 2, (end == std::string::npos ? text.size() : end) - pos - 2);
          auto colon = line.find(':');
          if (colon != std::string_view::npos)
            response.headers[lower(std::string(line.substr(0, colon)))] = trim(line.substr(colon + 1));
          pos = end;
        }
      }
    }
    if (!on_response(response)) return;

    // WinHTTP may end a body that the server cut short without an error; the
    // announced length tells.
    std::optional<std::uint64_t> expected;
    // With a transfer encoding the body's length is not given by Content-Length, so no length is
    // expected then.
    if (const std::string* cl = response.header("content-length"); cl && !response.header("transfer-encoding")) {
      try {
        // A length that can't be parsed leaves expected empty, which skips the check at the end.
        expected = std::stoull(*cl);
      } catch (const std::exception&) {
      }
    }
    std::uint64_t received = 0;
    std::vector<char> buffer(64 * 1024);
    for (;;) {
      DWORD got = 0;
      if (!WinHttpReadData(req.h, buffer.data(), DWORD(buffer.size()), &got)) fail(url, "reading the body");
      if (got == 0) break;
      received += got;
      // The view points into the reused buffer: on_body must copy what it wants to keep.
      if (!on_body(std::string_view(buffer.data(), got))) return;
    }
    // With 1000 bytes announced and 600 received this throws, although on_body has already had the
    // 600. An early stop by on_body returns above and never gets here.
    if (expected && received < *expected)
      throw HttpError(url + ": the connection closed after " + std::to_string(received) + " of " +
                      std::to_string(*expected) + " bytes");
  }
};

}  // namespace

std::unique_ptr<HttpClient> make_system_http_client() { return std::make_unique<WinHttpClient>(); }

}  // namespace nalfor::platform
