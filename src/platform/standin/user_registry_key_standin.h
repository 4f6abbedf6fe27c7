#pragma once
// A registry key held in memory.
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "platform/user_registry_key.h"

namespace nalfor::platform {

class UserRegistryKeyStandin : public UserRegistryKey {
 public:
  std::optional<RegistryValue> query(const std::string& name) override;
  void set_string(const std::string& name, const std::string& value) override;
  void remove(const std::string& name) override;

  // Test set-up: a missing key (reads find nothing, writes fail), refused
  // access (every call fails), a number value.
  bool key_exists = true;
  bool access_denied = false;
  void set_number(const std::string& name, std::uint64_t value);
  // Value names are compared without regard to case, as the registry does.
  std::map<std::string, RegistryValue> values() const;

 private:
  void check_writable() const;
  mutable std::mutex mutex_;
  std::map<std::string, RegistryValue> values_;
};

}  // namespace nalfor::platform
