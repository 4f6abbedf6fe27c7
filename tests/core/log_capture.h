#pragma once
// The log lines written while a piece of code runs (the log goes to standard error).
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace nalfor::testing {

inline std::vector<std::string> logged_lines(const std::function<void()>& fn) {
  ::testing::internal::CaptureStderr();
  fn();
  std::string text = ::testing::internal::GetCapturedStderr();
  std::vector<std::string> lines;
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find("\r\n", start);
    if (end == std::string::npos) {
      lines.push_back(text.substr(start));  // a line without CR LF shows up as such
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 2;
  }
  return lines;
}

}  // namespace nalfor::testing
