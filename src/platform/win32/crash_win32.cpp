/*
 * Reports a structured exception that nothing handled, then ends the process.
 * install_fault_handler keeps the writer and registers on_unhandled; that filter names the fault,
 * describes its address, walks the stack from the saved context and hands a FatalFault to the
 * writer before it terminates the process. C++ exceptions go to the filter that was there before,
 * if one was. call_chain walks the calling thread's own stack instead, and both walks name their
 * frames through describe_address.
 */
#include <windows.h>

#include <cstdio>
#include <string>

#include "platform/crash.h"
#include "platform/win32/utf.h"

namespace nalfor::platform {
namespace {

FaultWriter g_writer = nullptr;
LPTOP_LEVEL_EXCEPTION_FILTER g_previous = nullptr;

constexpr DWORD kGccThrow = 0x20474343;   // a C++ exception of GCC's runtime ("GCC")
constexpr DWORD kMsvcThrow = 0xE06D7363;  // a C++ exception of Microsoft's runtime

// The width is a minimum, padded with zeros: hex(0x1A, 8) gives 0x0000001A, and a longer value is
// not cut.
std::string hex(std::uintptr_t value, int width) {
  char text[32];
  std::snprintf(text, sizeof text, "0x%0*llX", width, static_cast<unsigned long long>(value));
  return text;
}

// A module's handle is its load address, which is why describe_address can subtract it to get an
// offset. The lookup leaves the reference count unchanged, so there is nothing to release.
HMODULE module_of(DWORD64 address) {
  HMODULE module = nullptr;
  if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                          reinterpret_cast<LPCWSTR>(address), &module) ||
      module == nullptr || address < reinterpret_cast<DWORD64>(module)) {
    return nullptr;
  }
  return module;
}

// "Nalfor.exe+0x1A2B" for an address inside a loaded module.
std::string describe_address(DWORD64 address) {
  if (HMODULE module = module_of(address)) {
    wchar_t name[MAX_PATH];
    DWORD n = GetModuleFileNameW(module, name, MAX_PATH);
    std::wstring path(name, n);
    auto slash = path.find_last_of(L"\\/");
    std::string base = win32::narrow(slash == std::wstring::npos ? path : path.substr(slash + 1));
    return base + "+" + hex(address - reinterpret_cast<DWORD64>(module), 1);
  }
  return hex(address, 16);
}

const char* exception_name(DWORD code) {
  switch (code) {
    case EXCEPTION_ACCESS_VIOLATION:
      return "access violation";
    case EXCEPTION_ARRAY_BOUNDS_EXCEEDED:
      return "array bounds exceeded";
    case EXCEPTION_DATATYPE_MISALIGNMENT:
      return "datatype misalignment";
    case EXCEPTION_FLT_DIVIDE_BY_ZERO:
      return "floating-point division by zero";
    case EXCEPTION_ILLEGAL_INSTRUCTION:
      return "illegal instruction";
    case EXCEPTION_IN_PAGE_ERROR:
      return "in-page error";
    case EXCEPTION_INT_DIVIDE_BY_ZERO:
      return "integer division by zero";
    case EXCEPTION_PRIV_INSTRUCTION:
      return "privileged instruction";
    case EXCEPTION_STACK_OVERFLOW:
      return "stack overflow";
    case EXCEPTION_BREAKPOINT:
      return "breakpoint";
    default:
      return "exception";
  }
}

std::vector<std::string> chain_from_context(const CONTEXT* original) {
  std::vector<std::string> chain;
#if defined(_M_X64) || defined(__x86_64__)
  // Unwinding overwrites the registers at each step, so it works on a copy and the reported
  // context stays as it was.
  CONTEXT context = *original;
  for (int depth = 0; depth < 64; ++depth) {
    // The faulting address itself may lie nowhere (a call through a null
    // pointer); past it, a frame outside every module ends the chain.
    if (depth > 0 && (context.Rip == 0 || module_of(context.Rip) == nullptr)) break;
    chain.push_back(describe_address(context.Rip));
    DWORD64 image_base = 0;
    PRUNTIME_FUNCTION function = RtlLookupFunctionEntry(context.Rip, &image_base, nullptr);
    if (function == nullptr) {
      // A leaf function: the return address is on top of the stack.
      context.Rip = *reinterpret_cast<DWORD64*>(context.Rsp);
      context.Rsp += 8;
      continue;
    }
    void* handler_data = nullptr;
    DWORD64 establisher = 0;
    // Puts the caller's Rip and Rsp into context, which the next pass checks and describes.
    RtlVirtualUnwind(UNW_FLAG_NHANDLER, image_base, context.Rip, function, &context, &handler_data, &establisher,
                     nullptr);
  }
#else
  (void)original;
  chain = call_chain(2);
#endif
  return chain;
}

LONG WINAPI on_unhandled(EXCEPTION_POINTERS* info) {
  const EXCEPTION_RECORD* record = info->ExceptionRecord;
  DWORD code = record->ExceptionCode;
  // C++ exceptions belong to the C++ runtime, which ends in std::terminate.
  if (code == kGccThrow || code == kMsvcThrow) {
    if (g_previous != nullptr) return g_previous(info);
    // Continuing makes RaiseException return into GCC's runtime, which found no handler and goes
    // on to std::terminate.
    if (code == kGccThrow && (record->ExceptionFlags & EXCEPTION_NONCONTINUABLE) == 0) {
      return EXCEPTION_CONTINUE_EXECUTION;
    }
  }
  FatalFault fault;
  fault.kind = "structured exception " + hex(code, 8);
  fault.message = exception_name(code);
  // The first parameter tells the kind of access, the second its target: 0 and 0x10 give "access
  // violation reading 0x0000000000000010".
  if (code == EXCEPTION_ACCESS_VIOLATION && record->NumberParameters >= 2) {
    const char* what = record->ExceptionInformation[0] == 0   ? " reading "
                       : record->ExceptionInformation[0] == 8 ? " executing "
                                                              : " writing ";
    fault.message += what + hex(record->ExceptionInformation[1], 16);
  }
  fault.message += " at " + describe_address(reinterpret_cast<DWORD64>(record->ExceptionAddress));
  fault.chain = chain_from_context(info->ContextRecord);
  if (g_writer != nullptr) g_writer(fault);
  TerminateProcess(GetCurrentProcess(), 1);
  return EXCEPTION_EXECUTE_HANDLER;
}

}  // namespace

void install_fault_handler(FaultWriter writer) {
  // Stored before the filter is registered, so that a fault arriving right after finds its writer.
  g_writer = writer;
  LPTOP_LEVEL_EXCEPTION_FILTER previous = SetUnhandledExceptionFilter(&on_unhandled);
  // A second installation gets on_unhandled itself back. Kept as g_previous, it would call itself
  // without end on a C++ exception.
  if (previous != &on_unhandled) g_previous = previous;
  // No error dialogs: the crash log is the report.
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
}

std::vector<std::string> call_chain(int skip) {
  void* frames[64];
  // The 1 leaves out call_chain's own frame, and skip leaves out that many of its callers.
  USHORT count = RtlCaptureStackBackTrace(static_cast<DWORD>(1 + skip), 64, frames, nullptr);
  std::vector<std::string> chain;
  for (USHORT i = 0; i < count; ++i) {
    DWORD64 address = reinterpret_cast<DWORD64>(frames[i]);
    if (module_of(address) == nullptr) break;  // past the thread's first frame
    chain.push_back(describe_address(address));
  }
  return chain;
}

}  // namespace nalfor::platform
