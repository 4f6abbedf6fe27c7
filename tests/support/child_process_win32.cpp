/*
 * Starts a child through CreateProcessW with a quoted command line, an environment block of its
 * own and, when captured, output files as its standard handles. The done flag records that the
 * process has ended, so kill and interrupt leave a finished child alone. The process handle stays
 * open until the destructor, which lets wait read the exit code even of a child that ended long
 * before. Captured output is read back from output_dir_ only after the end.
 */
#include <windows.h>

#include <cwchar>
#include <stdexcept>

#include "platform/win32/utf.h"
#include "support/child_process.h"
#include "support/files.h"

namespace nalfor::test_support {

using platform::win32::widen;

struct ChildProcess::Impl {
  PROCESS_INFORMATION info{};
  bool done = false;
};

namespace {

// One argument in the quoting that the C runtime's command-line parser undoes.
std::wstring quoted(const std::wstring& arg) {
  std::wstring out = L"\"";
  std::size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // One backslash before a quote becomes three: two stand for the backslash and the third
    // escapes the quote. Before other characters the count stays as it is.
    out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, L'\\');
  return out + L"\"";
}

// Variable names ignore case on Windows, so a change to Path also replaces PATH=x. The size check
// comes first to keep entry[name.size()] in range.
bool same_name(std::wstring_view entry, const std::wstring& name) {
  return entry.size() > name.size() && entry[name.size()] == L'=' &&
         CompareStringOrdinal(entry.data(), static_cast<int>(name.size()), name.data(), static_cast<int>(name.size()),
                              TRUE) == CSTR_EQUAL;
}

// This process's environment block with the child's changes laid over it.
std::wstring environment_block(const ChildOptions& options) {
  std::wstring block;
  wchar_t* strings = GetEnvironmentStringsW();
  for (const wchar_t* entry = strings; *entry != L'\0'; entry += wcslen(entry) + 1) {
    const std::wstring_view text(entry);
    bool replaced = false;
    for (const auto& [name, value] : options.environment) replaced = replaced || same_name(text, widen(name));
    if (!replaced) block.append(text).push_back(L'\0');
  }
  FreeEnvironmentStringsW(strings);
  for (const auto& [name, value] : options.environment)
    if (value) block.append(widen(name + "=" + *value)).push_back(L'\0');
  // Each NAME=value string ends with a null, and one more ends the block: A=1, null, B=2, null,
  // null.
  block.push_back(L'\0');
  return block;
}

HANDLE inheritable_file(const std::filesystem::path& file) {
  // TRUE makes the handle inheritable, without which the child could not write to the file.
  SECURITY_ATTRIBUTES sa{sizeof(sa), nullptr, TRUE};
  return CreateFileW(file.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, CREATE_ALWAYS,
                     FILE_ATTRIBUTE_NORMAL, nullptr);
}

}  // namespace

ChildProcess::ChildProcess(const std::filesystem::path& program, const std::vector<std::string>& args,
                           ChildOptions options)
    : impl_(std::make_unique<Impl>()) {
  std::wstring command = quoted(program.wstring());
  for (const std::string& arg : args) command += L" " + quoted(widen(arg));
  std::wstring environment = environment_block(options);

  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  HANDLE out = nullptr;
  HANDLE err = nullptr;
  if (options.output != ChildOptions::Output::inherit) {
    // With none, both handles stay null, and this flag passes them on so that the child has no
    // standard output or error.
    startup.dwFlags = STARTF_USESTDHANDLES;
    if (options.output == ChildOptions::Output::capture) {
      output_dir_.emplace("child");
      out = inheritable_file(output_dir_->path() / "out");
      err = inheritable_file(output_dir_->path() / "err");
    }
    startup.hStdOutput = out;
    startup.hStdError = err;
  }
  // CreateProcessW may write into the command line, so it gets a writable buffer. Handle
  // inheritance is on only when output is captured.
  const BOOL started = CreateProcessW(
      program.c_str(), command.data(), nullptr, nullptr, out != nullptr, CREATE_UNICODE_ENVIRONMENT, environment.data(),
      options.working_dir.empty() ? nullptr : options.working_dir.c_str(), &startup, &impl_->info);
  // The child holds its own copies, so these are closed whether or not the start succeeded.
  if (out != nullptr) CloseHandle(out);
  if (err != nullptr) CloseHandle(err);
  if (!started) throw std::runtime_error("cannot start " + program.string());
}

ChildProcess::~ChildProcess() {
  kill();
  CloseHandle(impl_->info.hThread);
  CloseHandle(impl_->info.hProcess);
}

bool ChildProcess::running() {
  // A wait of 0 ms returns at once and only tells whether the process has ended.
  if (!impl_->done && WaitForSingleObject(impl_->info.hProcess, 0) != WAIT_TIMEOUT) impl_->done = true;
  return !impl_->done;
}

void ChildProcess::kill() {
  if (!running()) return;
  TerminateProcess(impl_->info.hProcess, 1);
  WaitForSingleObject(impl_->info.hProcess, INFINITE);
  impl_->done = true;
}

// A windowed process has no console to interrupt: it is ended, as a user would end it.
void ChildProcess::interrupt() {
  if (running()) TerminateProcess(impl_->info.hProcess, 0);
}

ChildResult ChildProcess::wait(std::chrono::seconds limit) {
  ChildResult result;
  if (WaitForSingleObject(impl_->info.hProcess, static_cast<DWORD>(limit.count() * 1000)) == WAIT_TIMEOUT) {
    // Here exit_code keeps its -1; a child ended by an earlier call to kill takes the other branch
    // and reports 1, the code given to TerminateProcess.
    kill();
  } else {
    impl_->done = true;
    DWORD code = 0;
    GetExitCodeProcess(impl_->info.hProcess, &code);
    result.exit_code = static_cast<int>(code);
  }
  if (output_dir_) {
    result.out = read_file(output_dir_->path() / "out");
    result.err = read_file(output_dir_->path() / "err");
  }
  return result;
}

}  // namespace nalfor::test_support
