#include "tamsk/lib/brask/system/panic.h"

#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

#include "lib/misc/crashReport.h"
#include "lib/misc/hostinfo.h"
#include "lib/misc/userLock.h"
#include "tamsk/lib/brask/main/exception.h"
#include "tamsk/lib/brask/main/logOutput.h"
#include "tamsk/lib/brask/main/logger.h"
#include "tamsk/lib/brask/main/ref.h"
#include "tamsk/lib/brask/system/backtrace.h"
#include "tamsk/lib/brask/system/systemFactory.h"

extern char **environ;

namespace Brask {
namespace System {

namespace {

// errno of a failed fork of the panic child; 0 when the fork worked.
int g_panicForkError = 0;

std::atomic<bool> g_logsInProcess{false};

constexpr unsigned kPanicChildSeconds = 15;

std::atomic<bool> g_dumpRunning{false};

std::string &CoreDumpTool() {
   static std::string *const tool = new std::string("/usr/bin/gcore");
   return *tool;
}

PreExitFunction g_preExitFunction = nullptr;
std::function<void()> &PreExitCallable() {
   static std::function<void()> *const callable = new std::function<void()>;
   return *callable;
}

void RunPreExitHooks() {
   if (g_preExitFunction != nullptr) {
      g_preExitFunction();
   }
   if (PreExitCallable()) {
      PreExitCallable()();
   }
}

bool OnHypervisorKernel() { return Hostinfo_IsHypervisorKernel(); }
void MarkLocksInPanic() { MXUser_SetInPanic(); }

// Starts the tool and waits for it. Spawned directly rather than as a child-process command: a
// command is collected by the reaper thread, and a dump must not depend on it (it may be asked for
// before the reaper runs, or while the process is failing).
void RunCoreDumpTool(const std::vector<std::string> &command) {
   std::vector<char *> argv;
   for (const std::string &word : command) {
      argv.push_back(const_cast<char *>(word.c_str()));
   }
   argv.push_back(nullptr);
   pid_t pid = -1;
   int error = posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ);
   if (error != 0) {
      Service::Logger *logger = Service::GetDefaultLogger();
      if (logger->level >= Service::kLogError) {
         Service::Log(logger, Service::kLogError, "Failed to start core dump tool %1: %2", command[0],
                      SystemErrorText(error));
      }
      return;
   }
   int status = 0;
   while (waitpid(pid, &status, 0) < 0) {
      if (errno != EINTR) {
         Service::Logger *logger = Service::GetDefaultLogger();
         if (logger->level >= Service::kLogError) {
            Service::Log(logger, Service::kLogError, "Failed to wait: %1", SystemErrorText(errno));
         }
         return;
      }
   }
}

}  // namespace

void LogPanic(const char *message) {
   Service::Logger *logger = Service::GetDefaultLogger();
   if (logger->level < Service::kLogPanic) {
      return;
   }
   Ref<Backtrace> backtrace;
   GetSystemFactory()->CreateBacktrace(&backtrace);
   Service::Log(logger, Service::kLogPanic, "\n\nPanic: %1\nBacktrace:\n%2", message, backtrace->ToString());
}

void SetPanicLogsInProcess(bool on) { g_logsInProcess.store(on); }

void PanicAbort(const char *message) {
   MarkLocksInPanic();
   if (OnHypervisorKernel() || g_logsInProcess.load()) {
      LogPanic(message);
      std::fflush(nullptr);
      EnterCoreDumpDirectory();
      std::abort();
   }
   // A raw clone with only SIGCHLD: no fork handlers run, and the child has this thread alone.
   long pid = syscall(SYS_clone, SIGCHLD, 0, 0, 0, 0);
   if (pid == 0) {
      if (signal(SIGALRM, _exit) == SIG_ERR) {
         _exit(-1);
      }
      // Logging may block on a lock held by a thread that does not exist here.
      alarm(kPanicChildSeconds);
      LogPanic(message);
      // Closing flushes and closes every writer.
      try {
         Service::GetDefaultLogger()->GetOutput()->Close();
      } catch (...) {
      }
      std::fflush(nullptr);
      _exit(-1);
   }
   if (pid < 0) {
      g_panicForkError = errno;
      std::fflush(nullptr);
   } else {
      g_panicForkError = 0;
   }
   EnterCoreDumpDirectory();
   std::abort();
}

void QuickExit(int32_t status) {
   RunPreExitHooks();
   std::fflush(nullptr);
   _exit(status);
}

void Abort() {
   RunPreExitHooks();
   EnterCoreDumpDirectory();
   std::abort();
}

void SetPreExitHooks(PreExitFunction function, std::function<void()> callable) {
   g_preExitFunction = function;
   PreExitCallable() = std::move(callable);
}

void SetCrashInfo(const std::string &programName, const std::string &dumpDirectory) {
   CrashReport_SetInfo(programName.c_str(), dumpDirectory.c_str());
}

const char *GetCrashProgramName() { return CrashReport_GetProgramName(); }

const char *GetCrashDumpDirectory() { return CrashReport_GetDumpDirectory(); }

void EnterCoreDumpDirectory() {
   const char *directory = CrashReport_GetDumpDirectory();
   if (directory[0] == '\0' || chdir(directory) != 0) {
      struct rlimit none = {0, 0};
      setrlimit(RLIMIT_CORE, &none);
   }
}

std::vector<std::string> GetCoreDumpCommand(uint32_t pid) {
   const std::string &tool = CoreDumpTool();
   return {tool, "-o", std::string(GetCrashDumpDirectory()) + "/core." + GetCrashProgramName(), std::to_string(pid)};
}

void SetCoreDumpTool(const std::string &path) { CoreDumpTool() = path; }

void DumpCore() {
   if (g_dumpRunning.exchange(true)) {
      return;
   }
   RunCoreDumpTool(GetCoreDumpCommand(static_cast<uint32_t>(getpid())));
   g_dumpRunning.store(false);
}

}  // namespace System
}  // namespace Brask
