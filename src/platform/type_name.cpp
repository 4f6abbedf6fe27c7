/*
 * Turns a type's runtime name into readable text through the C++ ABI's demangler where its header
 * exists, and returns it unchanged elsewhere.
 */
#include <cstdlib>
#include <memory>

#include "platform/crash.h"

#if __has_include(<cxxabi.h>)
#include <cxxabi.h>
#define NALFOR_HAS_CXXABI 1
#endif

namespace nalfor::platform {

std::string type_name(const std::type_info& type) {
#ifdef NALFOR_HAS_CXXABI
  int status = 0;
  // The demangler returns a malloc'd buffer, hence std::free as the deleter; a nonzero status
  // falls through to the raw name.
  std::unique_ptr<char, void (*)(void*)> readable(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status),
                                                  std::free);
  if (status == 0 && readable) return readable.get();
#endif
  return type.name();  // already readable with MSVC
}

}  // namespace nalfor::platform
