#pragma once
// A request from another process (an installer replacing the program's files,
// an uninstaller) that the running instance quit the way its Quit item does.
// Windows: a named event in the session's namespace; any process may create it
// and set it, also before the instance has started watching, and the request
// then waits for it. Linux development build: no such request (Ctrl+C quits).
#include <functional>
#include <memory>
#include <string_view>

namespace nalfor::platform {

class QuitRequestWatch {
 public:
  virtual ~QuitRequestWatch() = default;
};

// While the returned object lives, the first request under `name` calls
// on_request once, on a thread of its own. Destroying it stops watching and
// waits for a call under way. When the event can't be made, nothing is watched.
std::unique_ptr<QuitRequestWatch> watch_quit_request(std::string_view name, std::function<void()> on_request);

}  // namespace nalfor::platform
