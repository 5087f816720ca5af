#include "tamsk/lib/brask/system/posix/processSignals.h"

#include <signal.h>
#include <syslog.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <exception>

#include "lib/misc/crashReport.h"
#include "tamsk/lib/brask/system/panic.h"

namespace Brask {
namespace System {

namespace {

constexpr int kAlertPriority = 1;

struct rlimit g_savedCoreLimit;
std::terminate_handler g_previousTerminate = nullptr;
std::atomic<int> g_crashEntries{0};

void CrashHandler(int /*signal*/, siginfo_t *info, void *context) {
   int entry = g_crashEntries.fetch_add(1) + 1;
   if (entry == 1) {
      CrashReport_Write(true, info, context);
   } else if (entry == 2) {
      // A fault while the first report was written: what can still be said goes into a follow-up.
      CrashReport_Write(false, info, context);
   }
   EnterCoreDumpDirectory();
   abort();
}

void SignalCrashHandler(int signal, siginfo_t *info, void *context) { CrashHandler(signal, info, context); }

[[noreturn]] void TerminateHandler() {
   CrashHandler(-1, nullptr, nullptr);
   abort();
}

}  // namespace

void InstallProcessSignalHandlers() {
   struct sigaction action = {};
   action.sa_sigaction = SignalCrashHandler;
   action.sa_flags = SA_SIGINFO | SA_NODEFER;
   sigemptyset(&action.sa_mask);
   for (int signal : {SIGSEGV, SIGFPE, SIGILL, SIGBUS}) {
      if (sigaction(signal, &action, nullptr) != 0) {
         syslog(kAlertPriority, "Failed to register handler for signal %d %d", signal, errno);
      }
   }

   struct sigaction ignore = {};
   ignore.sa_handler = SIG_IGN;
   sigemptyset(&ignore.sa_mask);
   if (sigaction(SIGPIPE, &ignore, nullptr) != 0) {
      syslog(kAlertPriority, "Failed to register SIGPIPE handler %d", errno);
   }

   getrlimit(RLIMIT_CORE, &g_savedCoreLimit);
   struct rlimit unlimited = {RLIM_INFINITY, RLIM_INFINITY};
   if (setrlimit(RLIMIT_CORE, &unlimited) != 0) {
      syslog(kAlertPriority, "Failed to change ulimit for core %d", errno);
   }

   g_previousTerminate = std::set_terminate(TerminateHandler);
}

const struct rlimit &GetSavedCoreLimit() { return g_savedCoreLimit; }

}  // namespace System
}  // namespace Brask
