#pragma once
// Shared by the Windows tests of the input side: the helper program that plays
// "another process", and a lock that keeps these tests off the desktop's
// keyboard and clipboard one at a time, since ctest runs tests in parallel.
#include <windows.h>

#include <memory>
#include <string>

#include "support/child_process.h"

namespace nalfor::test {

// Runs the helper with the arguments and waits for its exit code (or -1).
int run_helper(const std::wstring& args, DWORD timeout_ms = 10000);

// A helper that holds something (a shortcut, the clipboard) until finish().
class HeldByHelper {
 public:
  // command: "hold-hotkey" or "hold-clipboard"; extra: the arguments after the events.
  HeldByHelper(const std::wstring& command, const std::wstring& extra = L"");
  ~HeldByHelper();
  HeldByHelper(const HeldByHelper&) = delete;
  HeldByHelper& operator=(const HeldByHelper&) = delete;
  // True once the helper holds it.
  bool ready(DWORD timeout_ms = 10000);
  // Lets go; returns the helper's exit code.
  int finish();

 private:
  HANDLE ready_ = nullptr;
  HANDLE done_ = nullptr;
  std::unique_ptr<test_support::ChildProcess> process_;
};

// Serialises the tests that use the desktop's keyboard or clipboard.
class DesktopLock {
 public:
  DesktopLock();
  ~DesktopLock();
  DesktopLock(const DesktopLock&) = delete;
  DesktopLock& operator=(const DesktopLock&) = delete;

 private:
  HANDLE mutex_;
};

// Hexadecimal UTF-16 units, as the helper takes texts.
std::wstring hex_units(const std::wstring& text);

}  // namespace nalfor::test
