#pragma once
// One existing key under the current user's registry hive (on Windows,
// HKEY_CURRENT_USER\<path>): its values can be read, set and removed. The key
// itself is never created.
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace nalfor::platform {

struct RegistryError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct RegistryValue {
  std::string text;                     // string values (UTF-8); raw bytes of other kinds
  std::optional<std::uint64_t> number;  // set for number values
};

class UserRegistryKey {
 public:
  virtual ~UserRegistryKey() = default;
  // Nothing when the key or the value is missing; RegistryError with the
  // system's text on any other failure.
  virtual std::optional<RegistryValue> query(const std::string& name) = 0;
  // Sets a string value. RegistryError when the key can't be opened for writing.
  virtual void set_string(const std::string& name, const std::string& value) = 0;
  // Removes a value; a value that is already gone is not an error.
  virtual void remove(const std::string& name) = 0;
};

// path: below the user's hive, with backslashes, e.g. "Software\\Vendor\\Product".
std::unique_ptr<UserRegistryKey> make_system_user_registry_key(const std::string& path);

}  // namespace nalfor::platform
