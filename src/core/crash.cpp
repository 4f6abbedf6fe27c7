/*
 * Turns a fatal failure into one entry in crash.log. Two routes lead here once the handlers are
 * installed: the terminate handler, which works out the exception itself, and the platform's fault
 * handler, which receives a ready description. Both format and append through the same two
 * functions and share one flag, so that a second failure writes no second entry.
 */
#include "core/crash.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>

#include "platform/crash.h"
#include "storage/paths.h"

namespace nalfor::core {
namespace {

// Set by the first failure and never cleared; exchange tests and sets it in one step, even across
// threads.
std::atomic<bool> g_crashing{false};

// _Exit runs no destructors or atexit handlers, which could fail again in a broken process. It
// need not flush C streams, hence the explicit fflush.
[[noreturn]] void end_process() {
  std::fflush(nullptr);
  std::_Exit(1);
}

void write_fault(const platform::FatalFault& fault) {
  if (g_crashing.exchange(true)) return;
  append_crash_entry(format_crash_entry(fault.kind, fault.message, fault.chain));
}

// Called where the failure happened: for an exception that no handler takes the
// stack has not been unwound yet, so the chain still leads to the throw.
[[noreturn]] void on_terminate() noexcept {
  if (g_crashing.exchange(true)) end_process();
  std::string kind = "std::terminate";
  std::string message = "terminate called without an active exception";
  // Rethrowing is how the type and text are recovered. Without a current exception, the defaults
  // above stand.
  if (std::exception_ptr failure = std::current_exception()) {
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& error) {
      kind = platform::type_name(typeid(error));
      message = error.what();
    } catch (...) {
      kind = "unknown exception";
      message = "an exception that is not a std::exception";
    }
  }
  append_crash_entry(format_crash_entry(kind, message, platform::call_chain(1)));
  end_process();
}

}  // namespace

std::string format_crash_entry(const std::string& kind, const std::string& message,
                               const std::vector<std::string>& chain) {
  std::string entry = kind + ": " + message + "\r\n";
  for (const std::string& frame : chain) entry += "    at " + frame + "\r\n";
  entry += "\r\n";
  return entry;
}

void append_crash_entry(const std::string& entry) noexcept {
  try {
    storage::ensure_dirs();
    // Binary mode keeps the entry's CR LF as it is; text mode on Windows would write CR CR LF.
    std::ofstream out(storage::LOG_DIR() / "crash.log", std::ios::binary | std::ios::app);
    out.write(entry.data(), static_cast<std::streamsize>(entry.size()));
  } catch (...) {
    // nothing more can be done
  }
}

void install_crash_handler() {
  std::set_terminate(&on_terminate);
  platform::install_fault_handler(&write_fault);
}

}  // namespace nalfor::core
