// The download bar's text, and progress lines on a terminal and in a log file.
#include <gtest/gtest.h>

#include <sstream>

#include "cli/progress.h"

namespace nalfor::cli {
namespace {

constexpr std::uint64_t MIB = 1024 * 1024;

TEST(Progress, DownloadBarNeverClaimsTheEndEarly) {
  EXPECT_EQ(download_progress_text("tiny", 0, 75),
            "Downloading model tiny [....................]   0%  0.0 of about 75 MB");
  EXPECT_EQ(download_progress_text("small", 243 * MIB, 485),
            "Downloading model small [##########..........]  50%  243.0 of about 485 MB");
  // The size is only approximate: past it the bar stops at 99%.
  EXPECT_EQ(download_percent(80 * MIB, 75), 99);
  EXPECT_EQ(download_progress_text("x", 3 * MIB / 2, 0), "Downloading model x  1.5 MB");
}

TEST(Progress, TerminalRedrawsInPlaceAndFilesGetALinePerStep) {
  std::ostringstream tty;
  ProgressLine on_tty(tty, true);
  on_tty.update("long text", 0);
  on_tty.update("long text", 0);  // unchanged: not drawn again
  on_tty.update("short", 0);
  on_tty.finish("done");
  EXPECT_EQ(tty.str(), "\rlong text\rshort    \rdone \n");

  std::ostringstream file;
  ProgressLine in_file(file, false);
  in_file.update("a 1%", 0);
  in_file.update("a 5%", 0);
  in_file.update("a 12%", 1);
  in_file.finish("done");
  EXPECT_EQ(file.str(), "a 1%\na 12%\ndone\n");
}

}  // namespace
}  // namespace nalfor::cli
