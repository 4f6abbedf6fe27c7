#include "platform/standin/event_loop_standin.h"

namespace nalfor::platform {

std::unique_ptr<EventLoop> make_system_event_loop(std::string_view title) {
  return std::make_unique<EventLoopStandin>(std::string(title), EventLoopStandin::Time::real);
}

}  // namespace nalfor::platform
