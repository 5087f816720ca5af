/*
 * Wraps the C++ ABI demangler; its result is a malloc'ed buffer, so the text is copied into a
 * string before the buffer is freed.
 */
#include "tamsk/lib/brask/main/demangle.h"

#include <cxxabi.h>

#include <cstdlib>

namespace Brask {

std::string DemangledName(const char *mangled, int &status) {
   if (mangled == nullptr) {
      status = -3;
      return std::string();
   }
   if (*mangled == '*') {
      ++mangled;
   }
   status = 0;
   char *demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
   std::string name = status == 0 && demangled != nullptr ? demangled : mangled;
   std::free(demangled);
   return name;
}

}  // namespace Brask
