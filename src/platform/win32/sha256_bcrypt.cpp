// SHA-256 through the CNG (BCrypt) hash provider.
#include <windows.h>
#include <bcrypt.h>

#include <algorithm>
#include <stdexcept>
#include <vector>

#include "platform/sha256.h"

namespace nalfor::platform {

struct Sha256::Impl {
  BCRYPT_ALG_HANDLE alg = nullptr;
  BCRYPT_HASH_HANDLE hash = nullptr;
  // The hash goes before the provider it was created from. This also cleans up when the Sha256
  // constructor throws, because impl_ is already built by then.
  ~Impl() {
    if (hash) BCryptDestroyHash(hash);
    if (alg) BCryptCloseAlgorithmProvider(alg, 0);
  }
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {
  if (BCryptOpenAlgorithmProvider(&impl_->alg, BCRYPT_SHA256_ALGORITHM, nullptr, 0) < 0 ||
      BCryptCreateHash(impl_->alg, &impl_->hash, nullptr, 0, nullptr, 0, 0) < 0)
    throw std::runtime_error("SHA-256 is not available");
}

Sha256::~Sha256() = default;

void Sha256::update(std::string_view bytes) {
  while (!bytes.empty()) {
    // BCrypt takes a 32-bit length, so input goes in pieces of at most 1 GiB: 2.5 GiB takes three
    // calls.
    ULONG n = ULONG(std::min<size_t>(bytes.size(), 1u << 30));
    if (BCryptHashData(impl_->hash, reinterpret_cast<PUCHAR>(const_cast<char*>(bytes.data())), n, 0) < 0)
      throw std::runtime_error("SHA-256 update failed");
    bytes.remove_prefix(n);
  }
}

// Finishing ends the hash object, so call this once and after the last update().
std::string Sha256::hex_digest() {
  unsigned char digest[32];
  if (BCryptFinishHash(impl_->hash, digest, sizeof(digest), 0) < 0) throw std::runtime_error("SHA-256 failed");
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char b : digest) {
    // High half first: the byte 0x0f becomes "0f", and 32 bytes give 64 characters.
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

}  // namespace nalfor::platform
