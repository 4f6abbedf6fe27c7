#include "platform/standin/event_loop_standin.h"

namespace nalfor::platform {

std::unique_ptr<EventLoop> make_system_event_loop(std::string_view title) {
  return std::make_unique<StandinEventLoop>(std::string(title), StandinEventLoop::Time::real);
}

}  // namespace nalfor::platform
