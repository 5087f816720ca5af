#pragma once

// Comparison of property paths and names, which the host-management API treats without regard to
// letter case.

#include <string>

namespace Pektra {

// Negative, zero or positive as a sorts before, equal to or after b when letters are folded to
// lower case; zero means equal.
int CompareNoCase(const std::string &a, const std::string &b);

}  // namespace Pektra
