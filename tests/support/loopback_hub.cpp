/*
 * Runs one HTTP hub per test program and talks to it over loopback. The first get() starts the
 * server or reads the port of one already running, and later calls return the same result, even a
 * null one. Requests, gates and shutdown are all plain GETs through fetch(), to control paths
 * under base().
 */
#include "support/loopback_hub.h"

#include <atomic>
#include <cstdio>
#include <fstream>
#include <memory>

#include <nlohmann/json.hpp>

#include "platform/environment.h"
#include "platform/http_client.h"

namespace nalfor::test_support {
namespace fs = std::filesystem;

namespace {

std::string fetch(const std::string& url) {
  auto http = platform::make_system_http_client();
  std::string body;
  platform::HttpRequest request;
  request.url = url;
  request.connect_timeout_s = 5;
  request.idle_timeout_s = 5;
  http->get(
      request, [](const platform::HttpResponse& r) { return r.status == 200; },
      [&](std::string_view bytes) {
        body.append(bytes);
        return true;
      });
  return body;
}

}  // namespace

LoopbackHub* LoopbackHub::get() {
  static std::unique_ptr<LoopbackHub> hub = []() -> std::unique_ptr<LoopbackHub> {
    std::unique_ptr<LoopbackHub> h(new LoopbackHub);
#ifdef NALFOR_LOOPBACK_HUB_FIXTURE
    // Started by the test run (see tests/support/CMakeLists.txt).
    std::ifstream port(NALFOR_LOOPBACK_HUB_FIXTURE "/server.port");
    if (!(port >> h->port_)) return nullptr;
    h->root_ = NALFOR_LOOPBACK_HUB_FIXTURE "/model";
#else
    h->root_ = platform::temp_dir() / ("nalfor-loopback-hub-" + std::to_string(platform::process_id()));
    // With exec, python3 takes the shell's place, so pclose() later waits for the server itself.
    std::string command =
        "exec python3 " NALFOR_SOURCE_DIR "/tests/support/loopback_hub.py --root '" + h->root_.string() + "'";
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return nullptr;
    // Stored before the port is read, so that if reading fails, the destructor still closes the
    // pipe.
    h->process_ = pipe;
    char line[64] = {};
    // Blocks until the server prints its first line, such as "PORT 8123", which gives port_ 8123.
    if (!fgets(line, sizeof(line), pipe) || std::sscanf(line, "PORT %d", &h->port_) != 1) return nullptr;
#endif
    return h;
  }();
  return hub.get();
}

LoopbackHub::~LoopbackHub() {
#ifndef NALFOR_LOOPBACK_HUB_FIXTURE
  if (process_) {
    try {
      fetch(base() + "/_shutdown");
    } catch (...) {
    }
    // Waits for the server to exit, so the folders are removed only after it has stopped using
    // them.
    pclose(static_cast<FILE*>(process_));
    std::error_code ec;
    fs::remove_all(root_, ec);
    fs::remove_all(root_.string() + "-generated", ec);
  }
#endif
}

std::string LoopbackHub::base(std::string_view modes) const {
  std::string url = "http://127.0.0.1:" + std::to_string(port_);
  if (!modes.empty()) url += "/m/" + std::string(modes);
  return url;
}

std::vector<ServedRequest> LoopbackHub::requests() const {
  std::vector<ServedRequest> out;
  for (const auto& r : nlohmann::json::parse(fetch(base() + "/_requests"))) {
    // Both keys must be present in each entry; a null value becomes an empty string.
    auto text = [&](const char* key) { return r[key].is_string() ? r[key].get<std::string>() : std::string(); };
    out.push_back({r["path"].get<std::string>(), text("range"), text("if_range"), r.value("sent", -1LL)});
  }
  return out;
}

void LoopbackHub::open_gate(std::string_view word) const { fetch(base() + "/_open/" + std::string(word)); }

std::string unique_tag() {
  static std::atomic<int> n{0};
  // Process 812 gets t812x1, then t812x2; the x keeps the two numbers apart.
  std::string tag = "t";
  tag += std::to_string(platform::process_id());
  tag += 'x';
  tag += std::to_string(++n);
  return tag;
}

}  // namespace nalfor::test_support
