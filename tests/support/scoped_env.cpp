/*
 * Saves a variable's old value, then sets the new one; name_ must stay declared before previous_,
 * whose initializer reads it.
 */
#include "support/scoped_env.h"

#include "platform/environment.h"

namespace nalfor::test_support {

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value)
    : name_(std::move(name)), previous_(platform::get_env(name_)) {
  platform::set_env(name_, value);
}

ScopedEnv::~ScopedEnv() { platform::set_env(name_, previous_); }

}  // namespace nalfor::test_support
