// NalforApp: construction, run, quit, and main of the app module.
#include "core/app.h"

#include <atomic>
#include <string>

#include "core/log.h"
#include "core/version.h"
#include "platform/console_interrupt.h"
#include "platform/environment.h"

namespace nalfor {

NalforApp::NalforApp() : NalforApp(Wiring{}) {}

NalforApp::NalforApp(Wiring wiring)
    : root_(wiring.root ? std::move(wiring.root) : platform::make_system_event_loop("Nalfor")),
      _monotonic(wiring.monotonic ? std::move(wiring.monotonic) : MonotonicClock(&monotonic_seconds)),
      _debug_enabled(platform::get_env("NALFOR_DEBUG") == std::optional<std::string>("1")) {
  // The UI queue exists now; its drain starts with the first turn of the loop.
  _arm_drain();
  // The components are constructed here, in order, the tray icon last.
}

NalforApp::~NalforApp() = default;

void NalforApp::run() {
  // The start steps come here: the tray icon, the hotkey, the model preparation.
  log::line("Nalfor " + std::string(VERSION) + " started (pid " + std::to_string(platform::process_id()) + ")");
  root_->run();
}

void NalforApp::quit() {
  log::line("Nalfor quitting");
  // The components stop here, each step on its own: the hotkey manager, the
  // recorder if it records, the overlay, then the tray icon (_ignoring_failure).
  // Destroyed on the next turn, after the call running quit has returned.
  root_->after(std::chrono::milliseconds(0), [this] { root_->destroy(); });
}

void NalforApp::_ignoring_failure(const std::function<void()>& step) {
  try {
    step();
  } catch (...) {
    // a step of quit that fails doesn't stop the next one
  }
}

namespace app {

void main() {
  // Never deleted: model preparation, a transcription or the audio callback may
  // still reach it from their threads until the process ends.
  NalforApp& app = *new NalforApp();
  std::atomic<bool> interrupted{false};
  {
    auto on_interrupt = platform::make_system_console_interrupt([&] {
      interrupted.store(true);
      app.root().interrupt();
    });
    app.run();
  }
  // An interrupt while running leaves the loop without destroying the window:
  // quit then runs its steps; the destruction it schedules never comes.
  if (interrupted.load() && !app.root().destroyed()) app.quit();
}

}  // namespace app
}  // namespace nalfor
