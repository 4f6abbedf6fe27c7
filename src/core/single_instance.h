#pragma once
// One instance per logon session: a named mutex in the session's namespace,
// held from start-up until the process ends.
#include <string_view>

#include "platform/single_instance.h"

namespace nalfor::core {

inline constexpr std::string_view MUTEX_NAME = "Local\\NalforWindowsSingleInstance";
// The event through which the installer and the uninstaller ask the running
// instance to quit before they replace or remove its files.
inline constexpr std::string_view QUIT_REQUEST_NAME = "Local\\NalforQuitRequest";

// True when this process may run as the only instance (also when the mutex
// can't be made at all), false when another instance holds it.
bool acquire_single_instance();
// The same with the given kernel calls; on success the handle stays open for
// the life of the process.
bool acquire_single_instance(platform::NamedMutexApi& api);

}  // namespace nalfor::core
