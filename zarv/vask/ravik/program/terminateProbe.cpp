// A test program with the agent's signal handling: eight threads log without pause into a log file
// under the directory named by the first argument, until SIGTERM ends the process. It prints
// "ready" once every thread has logged.

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>

#include "tamsk/lib/brask/main/config.h"
#include "tamsk/lib/brask/main/logger.h"
#include "tamsk/lib/brask/main/service.h"
#include "zarv/common/processEntry.h"

int main(int argc, char **argv) {
   if (argc < 2) {
      std::fprintf(stderr, "usage: %s LOG_DIRECTORY\n", argv[0]);
      return 2;
   }
   using namespace Brask::Service;
   Vask::InstallSignalHandlers();
   Brask::Ref<Config> config;
   CreateScratchConfig(config);
   Brask::Ref<Config::View> root;
   config->GetRootView(root);
   root->SetString("log/directory", argv[1]);
   root->SetString("log/name", "probe");
   root->SetString("log/level", "info");
   root->SetBool("log/outputToConsole", false);
   root->SetBool("brask/alertOnMissingQuickExit", false);
   root->SetBool("brask/sysCommand/enable", false);
   CreateApp();
   GetApp()->Init(config.GetPtr());

   constexpr int kThreads = 8;
   std::atomic<int> started{0};
   std::vector<std::thread> threads;
   for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t, &started] {
         Logger *logger = GetDefaultLogger();
         for (int64_t n = 0;; ++n) {
            Log(logger, kLogInfo, "probe thread %1 line %2 end", t, n);
            if (n == 0) {
               started.fetch_add(1);
            }
         }
      });
   }
   while (started.load() < kThreads) {
      std::this_thread::yield();
   }
   std::printf("ready\n");
   std::fflush(stdout);
   for (;;) {
      pause();
   }
}
