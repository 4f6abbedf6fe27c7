#pragma once
// The loopback stand-in for the model hub: tests/support/loopback_hub.py on
// 127.0.0.1, serving generated model files with misbehaviours chosen in the
// address. The Linux build starts its own copy (and stops it at the end); the
// Windows build, run under Wine, uses the copy that the test run started
// beforehand.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace nalfor::test_support {

struct ServedRequest {
  std::string path;
  std::string range;     // the Range header, empty when absent
  std::string if_range;  // the If-Range header, empty when absent
  long long sent = -1;   // body bytes of an endless answer, once the client has left
};

class LoopbackHub {
 public:
  // The shared hub of this test program, started on first use; nullptr when
  // none can run here (the test should skip).
  static LoopbackHub* get();

  // http://127.0.0.1:PORT, or with misbehaviours: http://127.0.0.1:PORT/m/<modes>
  std::string base(std::string_view modes = {}) const;
  // The folder whose files are served.
  const std::filesystem::path& root() const { return root_; }
  std::vector<ServedRequest> requests() const;
  // Lets the bodies held back by the mode "gate" go, for requests with this word among their modes.
  void open_gate(std::string_view word) const;

  ~LoopbackHub();

 private:
  LoopbackHub() = default;
  int port_ = 0;
  std::filesystem::path root_;
  void* process_ = nullptr;
};

// A unique word for a hub address, so that per-address state (droponce) is fresh.
std::string unique_tag();

}  // namespace nalfor::test_support
