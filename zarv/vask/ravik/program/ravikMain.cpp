/*
 * Takes the agent from its PID file to its shutdown on the calling thread. Ravik_Main writes the
 * PID file, sets a guard to remove it and passes the module table to RunModules; the exceptions it
 * catches are reported and become -1. RunModules starts the two module groups with the thread
 * set-up between them, then the start steps and the resource checkers, and stays in the
 * main-thread loop. After the loop Ravik_Shutdown either ends the process at once or shuts the
 * pool down, and then the SOAP layer is stopped and the application waited for.
 */
#include "zarv/vask/ravik/program/ravikMain.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <exception>
#include <string>

#include "lib/misc/featureState.h"
#include "tamsk/lib/brask/main/exception.h"
#include "tamsk/lib/brask/main/logIfEnabled.h"
#include "tamsk/lib/brask/main/logger.h"
#include "tamsk/lib/brask/main/service.h"
#include "tamsk/lib/brask/main/writer.h"
#include "tamsk/lib/brask/system/file.h"
#include "tamsk/lib/brask/system/resourceChecker.h"
#include "tamsk/lib/brask/system/systemFactory.h"
#include "tamsk/lib/brask/system/threadPool.h"
#include "zarv/common/zarvCommon.h"
#include "zarv/common/zarvConfig.h"
#include "zarv/common/zarvLro.h"
#include "zarv/common/zarvTask.h"
#include "zarv/vask/ravik/core/kelmarkLink.h"
#include "zarv/common/processEntry.h"
#include "zarv/common/workItems.h"

namespace {

using namespace Brask::Service;
using Brask::Ref;

// What the long-running operations may use of the pool: 8 to 32 root operations, six threads kept
// for short-running and two for long-running ones.
constexpr uint32_t kLroThreadLimit = 128;

template <class... A>
void Say(int32_t level, const char *format, const A &...args) {
   Brask::Service::LogIfEnabled(GetDefaultLogger(), level, format, args...);
}

// Removes the PID file when Ravik_Main is left by a return or an exception; the quick exits
// bypass it.
class PidFileGuard {
public:
   // Copies are deleted because the destructor of each copy would remove the PID file, possibly
   // while the agent still runs.
   PidFileGuard() = default;
   PidFileGuard(const PidFileGuard &) = delete;
   PidFileGuard &operator=(const PidFileGuard &) = delete;
   ~PidFileGuard() { Ravik_RemovePidFile(); }
};

// Starts run in table order and the first false ends the group, so the modules after it are not
// called.
bool RunGroup(const std::vector<Vask::ModuleStart> &group) {
   for (const Vask::ModuleStart &module : group) {
      if (!module.start()) {
         return false;
      }
   }
   return true;
}

// Every connection of the API and of the cluster port holds a descriptor: the process takes all
// that it may have from the start, so that a flood of one leaves the other enough. The result is
// the open-file limit in force.
int64_t RaiseDescriptorLimit() {
   rlimit limit{};
   if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
      // With 0 the std::max in StartResourceCheckers falls back on the configured value.
      return 0;
   }
   if (limit.rlim_cur < limit.rlim_max) {
      rlimit raised = limit;
      raised.rlim_cur = limit.rlim_max;
      if (setrlimit(RLIMIT_NOFILE, &raised) == 0) {
         // Taken over only on success, so the result is the limit in force: soft 1024 and hard
         // 4096 give 4096, or 1024 when the call is refused.
         limit = raised;
      } else {
         // Saved first, since logging may overwrite errno.
         const int err = errno;
         Say(kLogWarning, "[Ravik_Main] Could not raise the open-file limit from %1 to %2: %3",
             static_cast<int64_t>(limit.rlim_cur), static_cast<int64_t>(limit.rlim_max), std::strerror(err));
      }
   }
   return limit.rlim_cur == RLIM_INFINITY ? INT32_MAX
                                          : static_cast<int64_t>(std::min<rlim_t>(limit.rlim_cur, INT32_MAX));
}

// The memory settings are in megabytes and are scaled by 1024: the defaults 200 and 250 become
// 204800 and 256000. The caller's references keep both checkers after the return.
void StartResourceCheckers(Ref<Brask::System::ResourceChecker> &memory, Ref<Brask::System::ResourceChecker> &handles) {
   Vask::KelmarkLink &link = Vask::KelmarkLink::Get();
   int64_t soft = link.GetLong(200, "ravik.WarnMemInMB");
   int64_t hard = link.GetLong(250, "ravik.StopMemInMB");
   int64_t period = link.GetLong(60, "ravik.memoryCheckerTimeInSecs");
   Brask::System::CreateMemoryChecker(memory);
   memory->Configure(static_cast<int32_t>(period), static_cast<int32_t>(soft * 1024), static_cast<int32_t>(hard * 1024),
                     0);
   memory->Start();
   // Configuring it sets the process's open-file limit; it has nothing to check periodically. The
   // setting may raise the limit the process has, never lower it.
   Brask::System::CreateHandleChecker(handles);
   // The larger value wins: with ravik.maxFds at 1500, a process limit of 4096 gives 4096 and one
   // of 1024 gives 1500.
   const int64_t maxFds = std::max(ZarvConfig::GetLong(1024, "ravik.maxFds"), RaiseDescriptorLimit());
   handles->Configure(0, 0, 0, static_cast<int32_t>(std::min<int64_t>(maxFds, INT32_MAX)));
}

int32_t RunModules(const Vask::ModuleTable &modules) {
   Say(kLogInfo, "[Ravik_Main] Starting %1 %2", Vask::ProductName(),
       std::string(Vask::VersionText()) + " build-" + Vask::BuildNumber());
   FeatureSwitches_Init();

   RaiseDescriptorLimit();
   // Only remembered here: the long-running-operation settings, the task limits and ZarvTask are
   // set up even after a failed group, and -1 is returned after them.
   bool firstGroup = RunGroup(modules.firstGroup);
   LroThreadLimitsSpec spec;
   ZarvLRO::InitSettings();
   if (firstGroup) {
      uint32_t minThreads = 4;
      uint32_t maxThreads = 0;
      ZarvLRO::ComputeThreadLimits(kLroThreadLimit, spec, minThreads, maxThreads);
      Brask::System::ThreadPool *pool = ZarvUtil_ProcessPool();
      Brask::System::ThreadLimits limits;
      pool->GetThreadLimits(limits);
      // Added to the pool's present limits, not put in their place: computed values of 12 and 36
      // raise TaskMin by 12 and TaskMax by 36.
      limits.TaskMin += static_cast<int32_t>(minThreads);
      limits.TaskMax += static_cast<int32_t>(maxThreads);
      pool->SetThreadLimits(limits);
   }
   ZarvLRO::InitTaskLimits(spec);
   ZarvTask::Init();
   if (!firstGroup) {
      return -1;
   }

   if (!RunGroup(modules.secondGroup)) {
      return -1;
   }
   if (!RavikModulesStart(modules.startSteps)) {
      Say(kLogError, "Failed to start modules");
      return -1;
   }

   Ref<Brask::System::ResourceChecker> memoryChecker;
   Ref<Brask::System::ResourceChecker> handleChecker;
   StartResourceCheckers(memoryChecker, handleChecker);

   App *app = GetApp();
   app->RunMainThread();

   memoryChecker->Stop();
   // If the pool has already stopped, this call does not return: the process ends with status 1,
   // and neither stopLayer nor WaitForShutdown runs.
   Ravik_Shutdown(app->GetThreadPool()->IsStopped());
   if (modules.stopLayer) {
      modules.stopLayer();
   }
   app->WaitForShutdown();
   return 0;
}

}  // namespace

int32_t Ravik_Main() { return Ravik_Main(Vask::AgentModules()); }

int32_t Ravik_Main(const Vask::ModuleTable &modules) {
   Ravik_WritePidFile();
   PidFileGuard guard;
   try {
      return RunModules(modules);
   } catch (const Vask::StartupFailure &e) {
      // Handlers are tried in order, so this one stands before the general ones and the failure
      // keeps its own status.
      Vask::ReportStartupFailure(e.Status(), e.what());
   } catch (const VmRootError &e) {
      Say(kLogError, "[Ravik_main] Unhandled exception: %1", e.GetMessage());
   } catch (const Brask::Throwable &e) {
      Say(kLogError, "[Ravik_main] Unhandled exception: %1", e.what());
   } catch (const std::exception &e) {
      Say(kLogError, "[Ravik_main] Unhandled exception: %1", e.what());
   }
   return -1;
}

bool RavikModulesStart(const std::vector<Vask::StartStep> &steps) {
   for (const Vask::StartStep &step : steps) {
      // start() must stay on the left of the &&: an unchecked step has to run too, and only its
      // result is ignored.
      if (!step.start() && step.checked) {
         if (step.failureMessage != nullptr) {
            Say(kLogError, "%1", step.failureMessage);
         }
         return false;
      }
   }
   return true;
}

void Ravik_Shutdown(bool alreadyStopped) {
   // Done before the branch because Ravik_Exit bypasses the guard in Ravik_Main.
   Ravik_RemovePidFile();
   if (alreadyStopped) {
      Say(kLogInfo, "Shutting down now");
      Ravik_Exit(1);
   }
   Say(kLogInfo, "Initiating shutting down");
   ZarvUtil_ProcessPool()->Shutdown();
}
