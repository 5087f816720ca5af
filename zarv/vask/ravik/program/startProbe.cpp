// A test program that runs the agent's start sequence over probes: every module start of the
// agent's table is replaced by a probe that logs "probe <name>" and succeeds, unless the arguments
// after the configuration file say otherwise:
//   fail:NAME      the probe returns false
//   throw:NAME     the probe throws std::runtime_error("probe NAME threw")
//   rootError:NAME the probe throws VmRootError with "probe NAME failed"
//   brask:NAME     the probe throws Brask::Exception("probe NAME raised")
//   port:NAME      the probe throws the start-up failure of a port in use, named after the probe
//   signal:NAME    the probe sends the process SIGUSR2 and succeeds
//   real:NAME      the agent's own start runs in place of the probe (after its log line)
//   shutdown:NAME  the probe succeeds, and a pool thread asks for the agent's shutdown once the
//                  main thread serves the pool
// Before and after the sequence it logs the pool's task limits, and after it the long-running
// operations' settings; then it ends as the agent does.

#include <signal.h>

#include <cstdio>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>

#include "tamsk/lib/brask/main/config.h"
#include "tamsk/lib/brask/main/exception.h"
#include "tamsk/lib/brask/main/logger.h"
#include "tamsk/lib/brask/main/service.h"
#include "tamsk/lib/brask/system/threadPool.h"
#include "tamsk/lib/pektra/typeInfo.h"
#include "zarv/common/zarvCommon.h"
#include "zarv/common/zarvLro.h"
#include "zarv/common/processEntry.h"
#include "zarv/vask/ravik/program/ravikMain.h"
#include "zarv/common/workItems.h"

namespace {

using namespace Brask::Service;

std::map<std::string, std::string> gActions;  // module name to action, written before the start

void Say(const std::string &text) { Log(GetDefaultLogger(), kLogInfo, "%1", text); }

bool Probe(const std::string &name, const std::function<bool()> &real) {
   Say("probe " + name);
   auto it = gActions.find(name);
   if (it == gActions.end()) {
      return true;
   }
   if (it->second == "real") {
      return real();
   }
   if (it->second == "signal") {
      raise(SIGUSR2);
   }
   if (it->second == "fail") {
      return false;
   }
   if (it->second == "throw") {
      throw std::runtime_error("probe " + name + " threw");
   }
   if (it->second == "rootError") {
      throw VmRootError(1, "probe " + name + " failed", "");
   }
   if (it->second == "brask") {
      throw Brask::Exception("probe " + name + " raised");
   }
   if (it->second == "port") {
      throw Vask::StartupFailure(Vask::StartupStatus::kPortInUse,
                                 Vask::CannotListenLine(name.c_str(), "probe.port", 1, "Address already in use"));
   }
   if (it->second == "shutdown") {
      // Once the main thread serves the pool, as a module's shutdown request would come.
      ZarvUtil_ProcessPool()->EnqueueLongTask([] {
         while (ZarvUtil_ProcessPool()->GetMainThreadQueue() == nullptr) {
            std::this_thread::yield();
         }
         Ravik_Shutdown(false);
      });
   }
   return true;
}

void SayLimits(const char *when) {
   Brask::System::ThreadLimits limits;
   ZarvUtil_ProcessPool()->GetThreadLimits(limits);
   Say(std::string("task limits ") + when + " " + std::to_string(limits.TaskMin) + " " +
       std::to_string(limits.TaskMax));
}

Vask::ModuleTable ProbeTable() {
   Vask::ModuleTable table = Vask::AgentModules();
   for (auto *group : {&table.firstGroup, &table.secondGroup}) {
      for (Vask::ModuleStart &module : *group) {
         module.start = [name = module.name, real = module.start] { return Probe(name, real); };
      }
   }
   for (Vask::StartStep &step : table.startSteps) {
      step.start = [name = step.name, real = step.start] { return Probe(name, real); };
   }
   table.stopLayer = [] { Say("probe stopLayer"); };
   return table;
}

}  // namespace

int main(int argc, char **argv) {
   if (argc < 2) {
      std::fprintf(stderr, "usage: %s CONFIG_FILE [ACTION:MODULE]...\n", argv[0]);
      return 2;
   }
   for (int i = 2; i < argc; ++i) {
      std::string word = argv[i];
      size_t colon = word.find(':');
      gActions[word.substr(colon + 1)] = word.substr(0, colon);
   }
   Pektra::InitTypeSystem();
   Vask::InstallSignalHandlers();
   Brask::Ref<Config> tree;
   CreateScratchConfig(tree);
   Brask::Ref<Config::View> root;
   tree->GetRootView(root);
   root->SetString("log/name", "probe");
   root->SetString("log/directory", "/var/log/velmor");
   root->SetBool("brask/threadPool/catchWorkItemExceptions", true);
   if (!ZarvCommon::InitBrask(tree.GetPtr(), argv[1])) {
      return 3;
   }
   Vask::ModuleTable table = ProbeTable();
   SayLimits("before");
   int32_t status = Ravik_Main(table);
   SayLimits("after");
   const LroSettings &settings = GetLroSettings();
   Say("lro settings " + std::to_string(settings.taskTimeoutMillis) + " " +
       std::to_string(settings.queuedLimit[static_cast<int>(LroQueueKind::ShortRunning)]));
   Ravik_Exit(status == -1 ? Vask::StartupFailureStatus(-1) : status);
}
