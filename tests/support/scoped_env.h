#pragma once
// An environment variable set (or removed) for the life of the object; child
// processes started meanwhile inherit it.
#include <optional>
#include <string>

namespace nalfor::test_support {

class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();  // puts back what was there before
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> previous_;
};

}  // namespace nalfor::test_support
