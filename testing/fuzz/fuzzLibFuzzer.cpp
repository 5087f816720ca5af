// The harness side of clang's fuzzer: one set-up before the first input, and the starting inputs
// written into a corpus directory that is still empty, so a first run does not start from nothing.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "testing/fuzz/fuzzHarness.h"

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
   for (int i = 1; i < *argc; ++i) {
      const std::string arg = (*argv)[i];
      std::error_code error;
      if (arg.empty() || arg[0] == '-' || !std::filesystem::is_directory(arg, error) ||
          !std::filesystem::is_empty(arg, error)) {
         continue;
      }
      const std::vector<std::string> seeds = RavikFuzz::Seeds();
      for (size_t n = 0; n < seeds.size(); ++n) {
         std::ofstream(arg + "/seed-" + std::to_string(n), std::ios::binary) << seeds[n];
      }
   }
   RavikFuzz::Initialize();
   return 0;
}

namespace RavikFuzz {

void Fail(const std::string &why) {
   std::fprintf(stderr, "fuzz: %s\n", why.c_str());
   std::abort();
}

}  // namespace RavikFuzz
