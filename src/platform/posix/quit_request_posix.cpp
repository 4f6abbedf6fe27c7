// The Linux development build has no installer to ask it to quit: nothing is watched.
#include "platform/quit_request.h"

namespace nalfor::platform {
namespace {

class NoQuitRequestWatch final : public QuitRequestWatch {};

}  // namespace

std::unique_ptr<QuitRequestWatch> watch_quit_request(std::string_view, std::function<void()>) {
  return std::make_unique<NoQuitRequestWatch>();
}

}  // namespace nalfor::platform
