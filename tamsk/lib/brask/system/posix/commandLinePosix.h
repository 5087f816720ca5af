#pragma once

#include <string>
#include <vector>

namespace Brask::System {

// Splits at unquoted white space; double quotes group, a backslash takes the next character as is.
void SplitCommandLinePosix(const std::string &commandLine, std::vector<std::string> &out);

}  // namespace Brask::System
