/*
 * Starts the child with CreateProcessW and waits on its process handle. The handle stays open
 * until the destructor, so the exit code can still be read after the child has ended and wait()
 * can be called again. `started` guards the uses of the handles, which are not valid after a
 * failed start.
 */
#include <windows.h>

#include "child_process.h"

namespace nalfor::testing {

struct Child::Impl {
  PROCESS_INFORMATION info{};
  bool started = false;
};

namespace {

std::wstring quote(const std::wstring& arg) { return L"\"" + arg + L"\""; }

HANDLE inheritable_file(const std::filesystem::path& file) {
  // TRUE marks the handle as inheritable; CreateProcessW must also be told to pass handles on, and
  // without both the child could not write to the file.
  SECURITY_ATTRIBUTES sa{sizeof(sa), nullptr, TRUE};
  return CreateFileW(file.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, CREATE_ALWAYS,
                     FILE_ATTRIBUTE_NORMAL, nullptr);
}

}  // namespace

Child::Child(const std::filesystem::path& exe, const std::vector<std::string>& args,
             const std::filesystem::path& scratch, bool without_std_streams)
    : impl_(std::make_unique<Impl>()), out_file_(scratch / "child.out"), err_file_(scratch / "child.err") {
  std::filesystem::create_directories(scratch);
  std::wstring command = quote(exe.wstring());
  for (const std::string& arg : args) command += L" " + quote(std::filesystem::path(arg).wstring());
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  startup.dwFlags = STARTF_USESTDHANDLES;
  HANDLE out = nullptr;
  HANDLE err = nullptr;
  if (!without_std_streams) {
    out = inheritable_file(out_file_);
    err = inheritable_file(err_file_);
  }
  startup.hStdInput = nullptr;
  startup.hStdOutput = out;
  startup.hStdError = err;
  // CreateProcessW may write into the command line, hence the pointer to the string's own buffer.
  impl_->started = CreateProcessW(exe.c_str(), command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                                  &impl_->info) != 0;
  if (out != nullptr) CloseHandle(out);
  if (err != nullptr) CloseHandle(err);
}

Child::~Child() {
  if (running()) {
    TerminateProcess(impl_->info.hProcess, 1);
    WaitForSingleObject(impl_->info.hProcess, 5000);
  }
  if (impl_->started) {
    CloseHandle(impl_->info.hProcess);
    CloseHandle(impl_->info.hThread);
  }
}

// A timeout of 0 turns the wait into a poll: WAIT_TIMEOUT means the process has not ended.
bool Child::running() { return impl_->started && WaitForSingleObject(impl_->info.hProcess, 0) == WAIT_TIMEOUT; }

// A windowed process has no console to interrupt: it is ended, as a user would end it.
void Child::interrupt() {
  if (running()) TerminateProcess(impl_->info.hProcess, 0);
}

ChildOutput Child::wait(std::chrono::seconds limit) {
  ChildOutput result;
  if (impl_->started) {
    // The limit is turned into milliseconds, so 60 seconds become 60000. After a timeout exit_code
    // keeps its -1, although the process is ended with code 1.
    if (WaitForSingleObject(impl_->info.hProcess, static_cast<DWORD>(limit.count() * 1000)) == WAIT_TIMEOUT) {
      TerminateProcess(impl_->info.hProcess, 1);
      // TerminateProcess returns before the process is gone; this wait lets it end before its
      // output is read.
      WaitForSingleObject(impl_->info.hProcess, 5000);
    } else {
      DWORD code = 0;
      GetExitCodeProcess(impl_->info.hProcess, &code);
      result.exit_code = static_cast<int>(code);
    }
  }
  result.out = read_file(out_file_);
  result.err = read_file(err_file_);
  return result;
}

}  // namespace nalfor::testing
