#pragma once
// What the operating system can tell about a failure that ends the process:
// the chain of calls, readable type names, and the last-resort hook for faults
// that are not C++ exceptions (Windows structured exceptions).
#include <string>
#include <typeinfo>
#include <vector>

namespace nalfor::platform {

struct FatalFault {
  std::string kind;                // e.g. "structured exception 0xC0000005"
  std::string message;             // e.g. "access violation reading 0x0000000000000000"
  std::vector<std::string> chain;  // innermost call first; empty when unknown
};

// Called with the fault; the process then ends with exit code 1.
using FaultWriter = void (*)(const FatalFault& fault);

// Windows: an unhandled-exception filter for structured exceptions. C++
// exceptions are left to the C++ runtime (which calls std::terminate). Elsewhere
// there is nothing to install.
void install_fault_handler(FaultWriter writer);

// The calls that led here, innermost first, without this function and the
// `skip` callers above it. Each entry names a module and an offset or a symbol.
std::vector<std::string> call_chain(int skip = 0);

// A readable (demangled) name of a type.
std::string type_name(const std::type_info& type);

}  // namespace nalfor::platform
