#pragma once
// Progress on standard error: a line that redraws itself on a terminal, and
// a new line only now and then when standard error is a file or a pipe.
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

namespace nalfor::cli {

// "Downloading model tiny [#####...........]  27%  20.3 of about 75 MB";
// never 100% before the download has ended (the size is approximate).
// approx_mb 0: the size is unknown and only the megabytes show.
std::string download_progress_text(std::string_view name, std::uint64_t bytes, int approx_mb);
// The whole percentage that download_progress_text shows (0 when the size is unknown).
int download_percent(std::uint64_t bytes, int approx_mb);

class ProgressLine {
 public:
  ProgressLine(std::ostream& err, bool terminal) : err_(err), terminal_(terminal) {}
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;

  // On a terminal the text replaces the line when it differs; elsewhere it is
  // written as a line of its own when step differs from the last one written.
  void update(const std::string& text, int step);
  // Ends the progress: the text (if any) as the last line.
  void finish(const std::string& text);

 private:
  std::ostream& err_;
  bool terminal_;
  std::string shown_;
  int step_ = -1;
  bool open_ = false;  // a redrawn line without its line end yet
};

}  // namespace nalfor::cli
