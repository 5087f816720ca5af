// Runs one fuzz harness without clang's fuzzer: every starting input, then a fixed number of
// mutations of them, from a fixed seed, so that a run is the same run every time and a failure
// names the run that found it. It mutates as a fuzzer does, without coverage: it is the short
// check of every test run, and the coverage-guided fuzzer the long one.
//
//   <harness> [--runs N] [--seed S] [--max-length L] [--write-seeds DIR] [FILE...]
// FILEs are inputs to run once each (a crash a fuzzer saved, for instance) before the mutations.

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "testing/fuzz/fuzzHarness.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#include <sanitizer/common_interface_defs.h>
#define RAVIK_FUZZ_SANITIZER 1
#endif

namespace {

// The input being run, for the report of a crash.
std::string gCurrent;
long gRun = -1;

void PrintCurrent() {
   std::fprintf(stderr, "fuzz: run %ld failed on an input of %zu bytes:\n", gRun, gCurrent.size());
   for (size_t i = 0; i < gCurrent.size(); ++i) {
      std::fprintf(stderr, "%02x%s", static_cast<unsigned char>(gCurrent[i]), i % 32 == 31 ? "\n" : "");
   }
   std::fprintf(stderr, "\n");
   std::fflush(stderr);
}

void OnFatalSignal(int signal) {
   PrintCurrent();
   ::signal(signal, SIG_DFL);
   ::raise(signal);
}

const uint32_t kInteresting[] = {0,          1,          7,          8,          9,          16,
                                 24,         0x7f,       0x80,       0xff,       0x100,      0x7fff,
                                 0xffff,     0x10000,    1999999,    2000000,    2000001,    0x7fffffff,
                                 0x80000000, 0xfffffff7, 0xfffffff8, 0xfffffffe, 0xffffffff, 4194303};

std::string Mutate(const std::vector<std::string> &pool, std::mt19937 &random, size_t maxLength) {
   std::string input = pool[random() % pool.size()];
   const int steps = 1 + static_cast<int>(random() % 4);
   for (int step = 0; step < steps; ++step) {
      const size_t size = input.size();
      switch (random() % 8) {
      case 0:  // flip one bit
         if (size > 0) {
            input[random() % size] ^= static_cast<char>(1u << (random() % 8));
         }
         break;
      case 1:  // one random byte
         if (size > 0) {
            input[random() % size] = static_cast<char>(random());
         }
         break;
      case 2:  // a value that sits on a boundary, as a little-endian word on a word boundary
         if (size >= 4) {
            uint32_t value = kInteresting[random() % std::size(kInteresting)];
            size_t at = (random() % (size / 4)) * 4;
            std::memcpy(&input[at], &value, 4);
         }
         break;
      case 3: {  // insert random bytes
         std::string bytes(1 + random() % 16, '\0');
         for (char &c : bytes) {
            c = static_cast<char>(random());
         }
         input.insert(size == 0 ? 0 : random() % (size + 1), bytes);
         break;
      }
      case 4:  // cut a range
         if (size > 0) {
            size_t at = random() % size;
            input.erase(at, 1 + random() % (size - at));
         }
         break;
      case 5:  // repeat a range
         if (size > 0) {
            size_t at = random() % size;
            std::string piece = input.substr(at, 1 + random() % std::min<size_t>(64, size - at));
            input.insert(random() % (size + 1), piece);
         }
         break;
      case 6:  // end early
         input.resize(size == 0 ? 0 : random() % size);
         break;
      default: {  // the head of one input, the tail of another
         const std::string &other = pool[random() % pool.size()];
         input = input.substr(0, size == 0 ? 0 : random() % (size + 1)) +
                 other.substr(other.empty() ? 0 : random() % other.size());
         break;
      }
      }
   }
   if (input.size() > maxLength) {
      input.resize(maxLength);
   }
   return input;
}

void RunOne(const std::string &input) {
   gCurrent = input;
   LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t *>(gCurrent.data()), gCurrent.size());
}

}  // namespace

namespace RavikFuzz {

void Fail(const std::string &why) {
   // The abort's handler prints the input.
   std::fprintf(stderr, "fuzz: %s\n", why.c_str());
   std::abort();
}

}  // namespace RavikFuzz

int main(int argc, char **argv) {
   long runs = 2000;
   unsigned seed = 135;
   size_t maxLength = 4096;
   std::string seedDirectory;
   std::vector<std::string> files;
   for (int i = 1; i < argc; ++i) {
      const std::string arg = argv[i];
      const bool hasValue = i + 1 < argc;
      if (arg == "--runs" && hasValue) {
         runs = std::strtol(argv[++i], nullptr, 10);
      } else if (arg == "--seed" && hasValue) {
         seed = static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 10));
      } else if (arg == "--max-length" && hasValue) {
         maxLength = std::strtoul(argv[++i], nullptr, 10);
      } else if (arg == "--write-seeds" && hasValue) {
         seedDirectory = argv[++i];
      } else if (arg.rfind("--", 0) == 0) {
         std::fprintf(stderr, "usage: %s [--runs N] [--seed S] [--max-length L] [--write-seeds DIR] [FILE...]\n",
                      argv[0]);
         return 2;
      } else {
         files.push_back(arg);
      }
   }
   std::vector<std::string> pool = RavikFuzz::Seeds();
   if (pool.empty()) {
      pool.emplace_back();
   }
   if (!seedDirectory.empty()) {
      std::filesystem::create_directories(seedDirectory);
      for (size_t i = 0; i < pool.size(); ++i) {
         std::ofstream(seedDirectory + "/seed-" + std::to_string(i), std::ios::binary) << pool[i];
      }
      std::printf("fuzz: %zu seeds written to %s\n", pool.size(), seedDirectory.c_str());
      return 0;
   }
   for (int s : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) {
      ::signal(s, OnFatalSignal);
   }
#ifdef RAVIK_FUZZ_SANITIZER
   // A sanitizer's report ends the process without a signal.
   __sanitizer_set_death_callback(PrintCurrent);
#endif
   RavikFuzz::Initialize();
   for (const std::string &file : files) {
      std::ifstream in(file, std::ios::binary);
      RunOne(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
   }
   for (const std::string &input : pool) {
      RunOne(input);
   }
   std::mt19937 random(seed);
   for (gRun = 0; gRun < runs; ++gRun) {
      RunOne(Mutate(pool, random, maxLength));
   }
   const size_t total = files.size() + pool.size() + static_cast<size_t>(runs);
   std::printf("fuzz: %zu inputs, seed %u: no failure\n", total, seed);
   return 0;
}
