#pragma once

// The one way the program turns a compiler's mangled name into the name the source writes: type
// names in log lines and trace tags, function names in backtraces.

#include <string>

namespace Brask {

// The demangled form of the name ("Brask::Ssl::SSLVerifyException"); a leading '*' (the mark of a
// type local to its unit) is dropped first. status receives the demangler's: 0 when it worked, -1
// out of memory, -2 not a mangled name, -3 invalid arguments; the name is then returned as given.
std::string DemangledName(const char *mangled, int &status);

}  // namespace Brask
