#pragma once
// Incremental SHA-256 from the system's crypto library (OpenSSL on Linux,
// BCrypt on Windows).
#include <memory>
#include <string>
#include <string_view>

namespace nalfor::platform {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::string_view bytes);
  // The digest as 64 lower-case hex digits; the object is spent afterwards.
  std::string hex_digest();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace nalfor::platform
