// Values of an existing key under HKEY_CURRENT_USER.
#include <windows.h>

#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/user_registry_key.h"
#include "platform/win32/shell_common.h"
#include "platform/win32/utf.h"

namespace nalfor::platform {
namespace {

// Holds a key under HKEY_CURRENT_USER open for the length of one operation. The constructor
// doesn't throw: callers check status() before they use get(), because each operation treats a
// missing key in its own way.
class OpenKey {
 public:
  OpenKey(const std::wstring& path, REGSAM access) {
    status_ = RegOpenKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, access, &key_);
  }
  ~OpenKey() {
    if (status_ == ERROR_SUCCESS) RegCloseKey(key_);
  }
  OpenKey(const OpenKey&) = delete;
  OpenKey& operator=(const OpenKey&) = delete;
  LSTATUS status() const { return status_; }
  HKEY get() const { return key_; }

 private:
  HKEY key_ = nullptr;
  LSTATUS status_ = ERROR_INVALID_HANDLE;
};

[[noreturn]] void fail(LSTATUS status) {
  throw RegistryError(win32::system_error_text(static_cast<unsigned long>(status)));
}

// Opens the key afresh in each call, so no handle is kept between calls and a key that appears
// later is found.
class Win32UserRegistryKey : public UserRegistryKey {
 public:
  explicit Win32UserRegistryKey(const std::string& path) : path_(win32::widen(path)) {}

  std::optional<RegistryValue> query(const std::string& name) override {
    OpenKey key(path_, KEY_READ);
    // A missing key reads as a missing value, while set_string and remove report it as an error.
    if (key.status() == ERROR_FILE_NOT_FOUND) return std::nullopt;
    if (key.status() != ERROR_SUCCESS) fail(key.status());
    const std::wstring value_name = win32::widen(name);
    DWORD type = 0;
    DWORD size = 0;
    // With no buffer, this call only yields the size in bytes, which the second call needs.
    LSTATUS status = RegQueryValueExW(key.get(), value_name.c_str(), nullptr, &type, nullptr, &size);
    if (status == ERROR_FILE_NOT_FOUND) return std::nullopt;
    if (status != ERROR_SUCCESS) fail(status);
    // The extra zeroed wchar_t is room beyond the size that is passed on to the query.
    std::vector<BYTE> data(size + sizeof(wchar_t), 0);
    status = RegQueryValueExW(key.get(), value_name.c_str(), nullptr, &type, data.data(), &size);
    if (status == ERROR_FILE_NOT_FOUND) return std::nullopt;
    if (status != ERROR_SUCCESS) fail(status);

    RegistryValue value;
    if (type == REG_SZ || type == REG_EXPAND_SZ) {
      // The size counts bytes and may include the terminator: "ab" stored in 6 bytes gives 3
      // characters, and the loop below trims it to 2. REG_EXPAND_SZ text keeps its %variables%
      // unexpanded.
      std::wstring text(reinterpret_cast<const wchar_t*>(data.data()), size / sizeof(wchar_t));
      while (!text.empty() && text.back() == L'\0') text.pop_back();
      value.text = win32::narrow(text);
    } else if (type == REG_DWORD && size >= sizeof(DWORD)) {
      DWORD number = 0;
      std::memcpy(&number, data.data(), sizeof number);
      value.number = number;
    } else if (type == REG_QWORD && size >= sizeof(ULONGLONG)) {
      ULONGLONG number = 0;
      std::memcpy(&number, data.data(), sizeof number);
      value.number = number;
    } else {
      // Other types come back as raw bytes, and so does a number whose data is too short for its
      // type.
      value.text.assign(reinterpret_cast<const char*>(data.data()), size);
    }
    return value;
  }

  void set_string(const std::string& name, const std::string& text) override {
    OpenKey key(path_, KEY_SET_VALUE | KEY_READ);
    if (key.status() != ERROR_SUCCESS) fail(key.status());
    const std::wstring wide = win32::widen(text);
    // The size is in bytes and includes the terminating null: "ab" is written as (2 + 1) * 2 = 6
    // bytes.
    const LSTATUS status =
        RegSetValueExW(key.get(), win32::widen(name).c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(wide.c_str()),
                       static_cast<DWORD>((wide.size() + 1) * sizeof(wchar_t)));
    if (status != ERROR_SUCCESS) fail(status);
  }

  void remove(const std::string& name) override {
    OpenKey key(path_, KEY_SET_VALUE | KEY_READ);
    if (key.status() != ERROR_SUCCESS) fail(key.status());
    const LSTATUS status = RegDeleteValueW(key.get(), win32::widen(name).c_str());
    // A value that is already gone counts as removed.
    if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND) fail(status);
  }

 private:
  std::wstring path_;
};

}  // namespace

// Nothing is opened here, so a missing key shows up only in the first operation.
std::unique_ptr<UserRegistryKey> make_system_user_registry_key(const std::string& path) {
  return std::make_unique<Win32UserRegistryKey>(path);
}

}  // namespace nalfor::platform
