/*
 * Simulates a registry key with a map keyed by lower-cased names. Reads, writes and removals fold
 * the name first, so "Run" and "RUN" reach one entry, and values() shows the folded spelling.
 */
#include "platform/standin/user_registry_key_standin.h"

#include <algorithm>
#include <cctype>

namespace nalfor::platform {
namespace {

std::string folded(std::string name) {
  // The lambda takes unsigned char because std::tolower is undefined for negative values other
  // than EOF, which a plain char can hold for non-ASCII bytes.
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return name;
}

}  // namespace

std::optional<RegistryValue> UserRegistryKeyStandin::query(const std::string& name) {
  std::lock_guard lock(mutex_);
  // Tested first, so refused access wins over a missing key.
  if (access_denied) throw RegistryError("Access is denied.");
  if (!key_exists) return std::nullopt;
  auto it = values_.find(folded(name));
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

// The caller must already hold mutex_; locking it again here would be undefined for a std::mutex.
void UserRegistryKeyStandin::check_writable() const {
  if (access_denied) throw RegistryError("Access is denied.");
  if (!key_exists) throw RegistryError("The system cannot find the file specified.");
}

void UserRegistryKeyStandin::set_string(const std::string& name, const std::string& value) {
  std::lock_guard lock(mutex_);
  check_writable();
  values_[folded(name)] = RegistryValue{value, std::nullopt};
}

void UserRegistryKeyStandin::remove(const std::string& name) {
  std::lock_guard lock(mutex_);
  check_writable();
  values_.erase(folded(name));
}

void UserRegistryKeyStandin::set_number(const std::string& name, std::uint64_t value) {
  std::lock_guard lock(mutex_);
  // Skips check_writable, so a number can be put in place whatever the two flags say.
  values_[folded(name)] = RegistryValue{{}, value};
}

std::map<std::string, RegistryValue> UserRegistryKeyStandin::values() const {
  std::lock_guard lock(mutex_);
  return values_;
}

}  // namespace nalfor::platform
