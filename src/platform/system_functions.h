#pragma once
// The operating-system functions that each module of the program calls, looked
// up the way the loader does. The self-test uses it to load the modules without
// starting them.
#include <string>
#include <string_view>
#include <vector>

namespace nalfor::platform {

// Names ("user32!RegisterHotKey") of the functions `module` needs that this
// system doesn't provide; empty when everything resolves. Module names:
// "app", "hotkey_manager", "recorder", "text_inserter", "transcriber".
// An unknown module name is itself reported as missing.
std::vector<std::string> unresolved_system_functions(std::string_view module);

}  // namespace nalfor::platform
