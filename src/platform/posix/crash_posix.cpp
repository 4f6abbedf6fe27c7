/*
 * Turns the calling thread's stack into readable lines: call_chain takes the return addresses, has
 * them described as text and passes each description through demangle_frame. Installing a fault
 * handler does nothing here.
 */
#include <execinfo.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "platform/crash.h"

#if __has_include(<cxxabi.h>)
#include <cxxabi.h>
#endif

namespace nalfor::platform {
namespace {

// "binary(_ZN6nalfor3fooEv+0x12) [0x...]" -> "binary(nalfor::foo()+0x12) [0x...]"
std::string demangle_frame(std::string frame) {
  auto open = frame.find('(');
  auto plus = frame.find('+', open == std::string::npos ? 0 : open);
  // A frame without a symbol name, such as "binary(+0x12)", has the plus right after the
  // parenthesis and stays as it is.
  if (open == std::string::npos || plus == std::string::npos || plus == open + 1) return frame;
  std::string mangled = frame.substr(open + 1, plus - open - 1);
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> readable(abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status),
                                                  std::free);
  if (status != 0 || !readable) return frame;
  return frame.substr(0, open + 1) + readable.get() + frame.substr(plus);
}

}  // namespace

void install_fault_handler(FaultWriter) {}

std::vector<std::string> call_chain(int skip) {
  void* frames[64];
  int count = ::backtrace(frames, 64);
  std::vector<std::string> chain;
  // One allocation holds the array and its strings, so a single free releases both. When it is
  // null, the addresses are listed as decimal numbers.
  std::unique_ptr<char*, void (*)(void*)> symbols(::backtrace_symbols(frames, count), std::free);
  // Frame 0 is call_chain itself; with skip 2 the list begins at frames[3].
  for (int i = 1 + skip; i < count; ++i) {
    chain.push_back(symbols ? demangle_frame(symbols.get()[i])
                            : std::to_string(reinterpret_cast<std::uintptr_t>(frames[i])));
  }
  return chain;
}

}  // namespace nalfor::platform
