#pragma once

#include <string>
#include <vector>

namespace Brask::System {

// Splits a command line into words the way a shell groups them: blanks, tabs and line feeds
// separate words; single and double quotes group (two quotes with nothing between them make an
// empty word); a backslash outside quotes, or inside double quotes, takes the next character
// literally.
void SplitCommandLinePosix(const std::string &commandLine, std::vector<std::string> &out);

}  // namespace Brask::System
