#include "core/gui_thread.h"

#include <exception>
#include <optional>

#include "base/log.h"
#include "platform/environment.h"

namespace nalfor::core {

GuiThread::GuiThread(platform::EventLoop& root) : root_(root) {
  root_.on_wake([this] { drain_ui_queue(); });
}

void GuiThread::drain_ui_queue() {
  // A wake asked for before quit's own turn ends may still come: after quit
  // nothing more runs, as though the window were gone already.
  if (stopped_) return;
  for (int taken = 0; taken < DRAIN_MAX_CALLS; ++taken) {
    std::optional<UiQueue::Call> call = queue_.try_pop();
    if (!call) break;
    try {
      (*call)();
    } catch (const std::exception& error) {
      base::log_line(std::string("Nalfor UI callback error: ") + error.what());
    } catch (...) {
      base::log_line("Nalfor UI callback error: unknown error");
    }
  }
  if (!stopped_ && queue_.size() > 0) root_.wake();
}

DebugLog::DebugLog() : enabled_(platform::get_env("NALFOR_DEBUG") == std::optional<std::string>("1")) {}

void DebugLog::operator()(std::string_view message) const {
  if (!enabled_) return;
  base::log_line("Nalfor debug: " + std::string(message));
}

}  // namespace nalfor::core
