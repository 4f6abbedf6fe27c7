/*
 * Starts the helper program as a child process and steers it through two named events and its exit
 * code. HeldByHelper creates both events before it spawns the helper, ready() polls the first, and
 * finish() sets the second and collects the exit code. DesktopLock works apart from that, through
 * a named mutex shared by the test processes.
 */
#include "input_test_support_win32.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <vector>

#include "platform/win32/utf.h"

namespace nalfor::test {
namespace {

// The helper with its arguments, given as one line of words.
std::unique_ptr<test_support::ChildProcess> spawn(const std::wstring& line) {
  std::vector<std::string> args;
  for (std::size_t at = 0; at < line.size();) {
    const std::size_t end = std::min(line.find(L' ', at), line.size());
    // Runs of spaces give no empty argument, so the trailing space that HeldByHelper leaves when
    // extra is empty adds nothing.
    if (end > at) args.push_back(platform::win32::narrow(std::wstring_view(line).substr(at, end - at)));
    at = end + 1;
  }
  test_support::ChildOptions options;
  options.output = test_support::ChildOptions::Output::inherit;
  try {
    return std::make_unique<test_support::ChildProcess>(NALFOR_INPUT_HELPER, args, options);
  } catch (const std::exception&) {
    return nullptr;
  }
}

// Rounds up: 1500 ms gives 2 s, and 1 ms gives 1 s instead of 0.
std::chrono::seconds whole_seconds(DWORD ms) { return std::chrono::seconds((ms + 999) / 1000); }

std::wstring unique_name(const wchar_t* what) {
  static std::atomic<unsigned> counter{0};
  wchar_t name[96];
  std::swprintf(name, 96, L"Local\\nalfor-input-test-%lu-%u-%ls", ::GetCurrentProcessId(), ++counter, what);
  return name;
}

}  // namespace

int run_helper(const std::wstring& args, DWORD timeout_ms) {
  auto process = spawn(args);
  return process ? process->wait(whole_seconds(timeout_ms)).exit_code : -1;
}

HeldByHelper::HeldByHelper(const std::wstring& command, const std::wstring& extra) {
  const std::wstring ready = unique_name(L"ready"), done = unique_name(L"done");
  // The helper only opens these events by name, so they must exist before the spawn. Manual reset
  // keeps a signal set for later waits.
  ready_ = ::CreateEventW(nullptr, TRUE, FALSE, ready.c_str());
  done_ = ::CreateEventW(nullptr, TRUE, FALSE, done.c_str());
  process_ = spawn(command + L" " + ready + L" " + done + L" " + extra);
}

HeldByHelper::~HeldByHelper() {
  finish();
  if (ready_) ::CloseHandle(ready_);
  if (done_) ::CloseHandle(done_);
}

bool HeldByHelper::ready(DWORD timeout_ms) {
  if (!process_) return false;
  // The helper's exit before it is ready means it could not take hold.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (process_->running() && std::chrono::steady_clock::now() < deadline) {
    if (::WaitForSingleObject(ready_, 10) == WAIT_OBJECT_0) return true;
  }
  // A last look catches a signal that came just before the helper exited or the deadline passed.
  return ::WaitForSingleObject(ready_, 0) == WAIT_OBJECT_0;
}

int HeldByHelper::finish() {
  if (!process_) return -1;
  ::SetEvent(done_);
  const int code = process_->wait(std::chrono::seconds(10)).exit_code;
  // Makes a second finish(), such as the destructor's, return -1 without waiting.
  process_.reset();
  return code;
}

DesktopLock::DesktopLock() : mutex_(::CreateMutexW(nullptr, FALSE, L"Local\\nalfor-input-tests-desktop")) {
  if (mutex_) ::WaitForSingleObject(mutex_, 60000);
}

DesktopLock::~DesktopLock() {
  if (mutex_) {
    ::ReleaseMutex(mutex_);
    ::CloseHandle(mutex_);
  }
}

std::wstring hex_units(const std::wstring& text) {
  std::wstring out;
  wchar_t unit[8];
  for (wchar_t c : text) {
    // Always four digits, since the helper reads groups of four: 'A' becomes 0041.
    std::swprintf(unit, 8, L"%04X", static_cast<unsigned>(c));
    out += unit;
  }
  return out;
}

}  // namespace nalfor::test
