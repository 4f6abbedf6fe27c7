#include <memory>

#include "platform/overlay_window.h"
#include "platform/standin/overlay_window_standin.h"

namespace nalfor::platform {

std::unique_ptr<OverlayWindow> make_system_overlay_window(EventLoop&, const OverlayOptions& options) {
  return std::make_unique<OverlayWindowStandin>(options);
}

void declare_dpi_awareness() {}

}  // namespace nalfor::platform
