#include "input_test_support_win32.h"

#include <atomic>
#include <cstdio>
#include <cstring>

namespace nalfor::test {
namespace {

std::wstring helper_path() {
  const char* narrow = NALFOR_INPUT_HELPER;
  return std::wstring(narrow, narrow + std::strlen(narrow));
}

bool spawn(const std::wstring& args, PROCESS_INFORMATION& process) {
  std::wstring line = L"\"" + helper_path() + L"\" " + args;
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  return ::CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process) != 0;
}

std::wstring unique_name(const wchar_t* what) {
  static std::atomic<unsigned> counter{0};
  wchar_t name[96];
  std::swprintf(name, 96, L"Local\\nalfor-input-test-%lu-%u-%ls", ::GetCurrentProcessId(), ++counter, what);
  return name;
}

}  // namespace

int run_helper(const std::wstring& args, DWORD timeout_ms) {
  PROCESS_INFORMATION process{};
  if (!spawn(args, process)) return -1;
  DWORD code = static_cast<DWORD>(-1);
  if (::WaitForSingleObject(process.hProcess, timeout_ms) == WAIT_OBJECT_0)
    ::GetExitCodeProcess(process.hProcess, &code);
  ::CloseHandle(process.hThread);
  ::CloseHandle(process.hProcess);
  return static_cast<int>(code);
}

HeldByHelper::HeldByHelper(const std::wstring& command, const std::wstring& extra) {
  const std::wstring ready = unique_name(L"ready"), done = unique_name(L"done");
  ready_ = ::CreateEventW(nullptr, TRUE, FALSE, ready.c_str());
  done_ = ::CreateEventW(nullptr, TRUE, FALSE, done.c_str());
  started_ = spawn(command + L" " + ready + L" " + done + L" " + extra, process_);
}

HeldByHelper::~HeldByHelper() {
  finish();
  if (ready_) ::CloseHandle(ready_);
  if (done_) ::CloseHandle(done_);
}

bool HeldByHelper::ready(DWORD timeout_ms) {
  if (!started_) return false;
  const HANDLE both[2] = {ready_, process_.hProcess};
  // The helper's exit before it is ready means it could not take hold.
  return ::WaitForMultipleObjects(2, both, FALSE, timeout_ms) == WAIT_OBJECT_0;
}

int HeldByHelper::finish() {
  if (!started_) return -1;
  started_ = false;
  ::SetEvent(done_);
  DWORD code = static_cast<DWORD>(-1);
  if (::WaitForSingleObject(process_.hProcess, 10000) == WAIT_OBJECT_0) ::GetExitCodeProcess(process_.hProcess, &code);
  ::CloseHandle(process_.hThread);
  ::CloseHandle(process_.hProcess);
  return static_cast<int>(code);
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
    std::swprintf(unit, 8, L"%04X", static_cast<unsigned>(c));
    out += unit;
  }
  return out;
}

}  // namespace nalfor::test
