/*
 * Gives the tests of one process a shared loopback server that stands in for a model hub. The
 * first get() finds the port, from a file the test run wrote or from the output of a Python script
 * it spawns, and later calls return the same object. base() builds the URLs that downloads are
 * pointed at, while requests(), open_gate() and the destructor steer the server through control
 * paths fetched with the platform's HTTP client.
 */
#include "fake_server.h"

#include <atomic>
#include <cstdio>
#include <fstream>
#include <memory>

#include <nlohmann/json.hpp>

#include "platform/environment.h"
#include "platform/http_client.h"

namespace nalfor::test {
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

FakeModelServer* FakeModelServer::get() {
  // The initialiser runs once, so a null result is remembered and a failed start is not tried
  // again.
  static std::unique_ptr<FakeModelServer> server = []() -> std::unique_ptr<FakeModelServer> {
    std::unique_ptr<FakeModelServer> s(new FakeModelServer);
#ifdef NALFOR_FAKE_SERVER_FIXTURE
    // Started by the test run (see tests/speech/CMakeLists.txt).
    std::ifstream port(NALFOR_FAKE_SERVER_FIXTURE "/server.port");
    if (!(port >> s->port_)) return nullptr;
    s->root_ = NALFOR_FAKE_SERVER_FIXTURE "/model";
#else
    s->root_ = platform::temp_dir() / ("nalfor-fake-hub-" + std::to_string(platform::process_id()));
    // exec replaces the shell that popen starts with Python, so pclose later waits for the server
    // itself.
    std::string command =
        "exec python3 " NALFOR_SOURCE_DIR "/tests/speech/fake_model_server.py --root '" + s->root_.string() + "'";
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return nullptr;
    s->process_ = pipe;
    char line[64] = {};
    if (!fgets(line, sizeof(line), pipe) || std::sscanf(line, "PORT %d", &s->port_) != 1) return nullptr;
#endif
    return s;
  }();
  return server.get();
}

FakeModelServer::~FakeModelServer() {
#ifndef NALFOR_FAKE_SERVER_FIXTURE
  if (process_) {
    try {
      // The server has to be told to quit before pclose, which blocks until the child ends. An
      // exception must not leave a destructor, hence the empty catch.
      fetch(base() + "/_shutdown");
    } catch (...) {
    }
    pclose(static_cast<FILE*>(process_));
    std::error_code ec;
    fs::remove_all(root_, ec);
    fs::remove_all(root_.string() + "-generated", ec);
  }
#endif
}

std::string FakeModelServer::base(std::string_view modes) const {
  std::string url = "http://127.0.0.1:" + std::to_string(port_);
  if (!modes.empty()) url += "/m/" + std::string(modes);
  return url;
}

std::vector<ServedRequest> FakeModelServer::requests() const {
  std::vector<ServedRequest> out;
  for (const auto& r : nlohmann::json::parse(fetch(base() + "/_requests"))) {
    // A header recorded as null, or as anything but a string, becomes an empty string.
    auto text = [&](const char* key) { return r[key].is_string() ? r[key].get<std::string>() : std::string(); };
    out.push_back({r["path"].get<std::string>(), text("range"), text("if_range"), r.value("sent", -1LL)});
  }
  return out;
}

void FakeModelServer::open_gate(std::string_view word) const { fetch(base() + "/_open/" + std::string(word)); }

std::string unique_tag() {
  static std::atomic<int> n{0};
  std::string tag = "t";
  tag += std::to_string(platform::process_id());
  tag += 'x';
  // The process id keeps tags of parallel test processes apart: process 40 makes t40x1, then
  // t40x2.
  tag += std::to_string(++n);
  return tag;
}

}  // namespace nalfor::test
