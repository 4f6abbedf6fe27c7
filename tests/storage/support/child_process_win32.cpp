/*
 * Runs a program through CreateProcessW, which takes one command line instead of an argument list,
 * so the arguments are widened, quoted and joined first. The process handle stays open until the
 * destructor, and the running flag tells kill and wait whether there is still a child to act on.
 * Both wait without a time limit.
 */
#include "support/child_process.h"

#include <windows.h>

#include <stdexcept>

namespace nalfor::test {

struct ChildProcess::Impl {
  PROCESS_INFORMATION info{};
  bool running = false;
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
    // Backslashes are special only before a quote: there n of them become 2n+1, so one becomes
    // three, while those in C:\dir stay single.
    out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, L'\\');
  return out + L"\"";
}

std::wstring widen(const std::string& text) {
  // MultiByteToWideChar fails for a length of 0, so empty text returns early.
  if (text.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

}  // namespace

ChildProcess::ChildProcess(const std::filesystem::path& program, const std::vector<std::string>& args)
    : impl_(new Impl) {
  std::wstring command = quoted(program.wstring());
  for (const std::string& arg : args) command += L" " + quoted(widen(arg));
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  if (!CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                      &impl_->info)) {
    delete impl_;
    throw std::runtime_error("cannot start " + program.string());
  }
  impl_->running = true;
}

ChildProcess::~ChildProcess() {
  if (impl_->running) kill();
  CloseHandle(impl_->info.hThread);
  CloseHandle(impl_->info.hProcess);
  delete impl_;
}

void ChildProcess::kill() {
  if (!impl_->running) return;
  TerminateProcess(impl_->info.hProcess, 1);
  WaitForSingleObject(impl_->info.hProcess, INFINITE);
  impl_->running = false;
}

int ChildProcess::wait() {
  if (!impl_->running) return -1;
  WaitForSingleObject(impl_->info.hProcess, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(impl_->info.hProcess, &code);
  impl_->running = false;
  return static_cast<int>(code);
}

}  // namespace nalfor::test
