#include "tamsk/lib/brask/system/posix/commandLinePosix.h"

#include <cctype>

namespace Brask::System {

void SplitCommandLinePosix(const std::string &commandLine, std::vector<std::string> &out) {
   out.clear();
   std::string current;
   bool inArgument = false;
   bool quoted = false;
   for (size_t i = 0; i < commandLine.size(); ++i) {
      char c = commandLine[i];
      if (c == '\\' && i + 1 < commandLine.size()) {
         current.push_back(commandLine[++i]);
         inArgument = true;
      } else if (c == '"') {
         quoted = !quoted;
         inArgument = true;  // "" is an empty argument
      } else if (!quoted && std::isspace(static_cast<unsigned char>(c))) {
         if (inArgument) {
            out.push_back(std::move(current));
            current.clear();
            inArgument = false;
         }
      } else {
         current.push_back(c);
         inArgument = true;
      }
   }
   if (inArgument) {
      out.push_back(std::move(current));
   }
}

}  // namespace Brask::System
