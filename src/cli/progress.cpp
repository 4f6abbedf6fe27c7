/*
 * Turns byte counts into progress text and shows text on a stream in one of two ways. On a
 * terminal, update redraws a single line and remembers it in shown_; elsewhere it writes whole
 * lines, thinned out by the caller's step number. finish closes either mode and resets the state,
 * so the object can be used again.
 */
#include "cli/progress.h"

#include <algorithm>
#include <cstdio>

namespace nalfor::cli {

namespace {

constexpr double MIB = 1024.0 * 1024.0;
constexpr int BAR_WIDTH = 20;

}  // namespace

int download_percent(std::uint64_t bytes, int approx_mb) {
  if (approx_mb <= 0) return 0;
  // 20.3 MB of 75 gives 27; 80 MB of 75 gives 106, which is held at 99.
  const double share = static_cast<double>(bytes) / MIB / approx_mb * 100.0;
  return std::clamp(static_cast<int>(share), 0, 99);
}

std::string download_progress_text(std::string_view name, std::uint64_t bytes, int approx_mb) {
  char buf[160];
  const double mb = static_cast<double>(bytes) / MIB;
  std::string out = "Downloading model " + std::string(name);
  if (approx_mb <= 0) {
    std::snprintf(buf, sizeof buf, "  %.1f MB", mb);
    return out + buf;
  }
  const int percent = download_percent(bytes, approx_mb);
  // 27 * 20 / 100 fills 5 cells; the top value 99 fills 19, so one dot remains.
  const int filled = percent * BAR_WIDTH / 100;
  out += " [";
  out.append(static_cast<std::size_t>(filled), '#');
  out.append(static_cast<std::size_t>(BAR_WIDTH - filled), '.');
  std::snprintf(buf, sizeof buf, "] %3d%%  %.1f of about %d MB", percent, mb, approx_mb);
  return out + buf;
}

void ProgressLine::update(const std::string& text, int step) {
  if (terminal_) {
    if (text == shown_) return;
    std::string line = "\r" + text;
    // Blank out what is left of a longer previous line.
    if (shown_.size() > text.size()) line.append(shown_.size() - text.size(), ' ');
    err_ << line << std::flush;
    shown_ = text;
    open_ = true;
    return;
  }
  if (step == step_) return;
  step_ = step;
  err_ << text << '\n' << std::flush;
}

void ProgressLine::finish(const std::string& text) {
  // open_ is set only by a redraw, so a second finish without text writes nothing.
  if (open_) {
    if (text.empty()) {
      err_ << '\r' << std::string(shown_.size(), ' ') << '\r';
    } else {
      std::string line = "\r" + text;
      if (shown_.size() > text.size()) line.append(shown_.size() - text.size(), ' ');
      err_ << line << '\n';
    }
  } else if (!text.empty()) {
    err_ << text << '\n';
  }
  err_ << std::flush;
  open_ = false;
  shown_.clear();
  step_ = -1;
}

}  // namespace nalfor::cli
