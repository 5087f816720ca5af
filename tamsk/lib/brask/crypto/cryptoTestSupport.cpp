/*
 * Runs commands and reads files for the tests; failure shows only in the returned text, which for
 * an unreadable file is empty.
 */
#include "tamsk/lib/brask/crypto/cryptoTestSupport.h"

#include <cstdio>
#include <fstream>
#include <sstream>

namespace RavikTest {

std::string Shell(const std::string &command) {
   std::string output;
   FILE *pipe = popen(command.c_str(), "r");
   if (pipe == nullptr) {
      return "FAILED: popen";
   }
   char buffer[4096];
   size_t n;
   while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) {
      output.append(buffer, n);
   }
   // Zero means a normal exit with status 0; a signal also counts as failure.
   return pclose(pipe) == 0 ? output : "FAILED: " + output;
}

std::string ReadWholeFile(const std::string &path) {
   std::ifstream in(path, std::ios::binary);
   std::stringstream text;
   text << in.rdbuf();
   return text.str();
}

}  // namespace RavikTest
