#include "tamsk/lib/brask/system/posix/reaperMgr.h"

#include <pthread.h>
#include <sched.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <utility>
#include <vector>

#include "lib/misc/hostinfo.h"
#include "tamsk/lib/brask/main/exception.h"
#include "tamsk/lib/brask/main/formatter.h"
#include "tamsk/lib/brask/main/logger.h"
#include "tamsk/lib/brask/system/condition.h"
#include "tamsk/lib/brask/system/mutex.h"
#include "tamsk/lib/brask/system/systemFactory.h"
#include "tamsk/lib/brask/system/threadPool.h"

namespace Brask {
namespace System {

namespace {

using Service::kLogError;
using Service::kLogInfo;

// Never destroyed: the loop may still sleep on the condition while the process exits, and a
// condition must not be destroyed under a waiter.
struct ReaperState {
   std::atomic<bool> runReaper{false};
   std::atomic<bool> initCalled{false};
   std::map<int32_t, Ref<ReapedChild>> table;
   Ref<LockableObject> tableLock;
   Ref<LockableObject> wakeLock;
   Ref<Condition> wakeCondition;
   std::atomic<int32_t> active{0};
   int64_t sleepInterval = 50000;
   int64_t minimumSleep = 5000;
   Mutex lastErrorMutex;
   std::string lastError;
   std::atomic<uint32_t> waits{0};
   std::atomic<uint32_t> reaps{0};
   std::atomic<uint32_t> sleeps{0};
   std::atomic<uint16_t> forks{0};
   std::atomic<uint8_t> reapFailed{0};
   std::atomic<uint8_t> writeFailures{0};
   std::atomic<uint8_t> badValues{0};
   std::atomic<uint8_t> readFailures{0};

   Mutex queueMutex;
   Ref<WorkQueue> longTaskQueue;
};

ReaperState &State() {
   static ReaperState *const state = new ReaperState();
   return *state;
}

Service::Logger *DefaultLogger() { return Service::GetDefaultLogger(); }

// The loop paces real sleeps, so it reads the real monotonic clock: a simulated clock installed by
// a test would otherwise freeze its deadline and stop all collection.
int64_t RealMonotonicMicros() {
   struct timespec ts;
   clock_gettime(CLOCK_MONOTONIC, &ts);
   return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

std::atomic<SignalSender> g_signalSender{nullptr};

int SendSignal(int32_t pid, int signal) {
   SignalSender sender = g_signalSender.load();
   if (sender != nullptr) {
      return sender(pid, signal);
   }
   return Hostinfo_IsHypervisorKernel() ? ::kill(pid, signal) : ::killpg(pid, signal);
}

void LogKillFailure(const char *format, int32_t pid, int error) {
   Service::Logger *logger = DefaultLogger();
   if (logger->level >= kLogError) {
      Service::Log(logger, kLogError, format, pid, error, SystemErrorText(error));
   }
}

void SetLastError(const std::string &text) {
   ReaperState &s = State();
   LockHolder<Mutex> hold(s.lastErrorMutex);
   s.lastError = text;
}

void Shutdown() {
   ReaperState &s = State();
   std::map<int32_t, Ref<ReapedChild>> released;
   {
      LockHolder<LockableObject> hold(*s.tableLock);
      s.runReaper.store(false);
      released.swap(s.table);
      s.active.store(0);
   }
   // The references drop here, outside the table lock: a command's destructor may kill its child.
}

void WaitWhileIdle() {
   ReaperState &s = State();
   LockHolder<LockableObject> hold(*s.wakeLock);
   if (s.active.load() <= 0) {
      s.wakeCondition->Wait(s.wakeLock.GetPtr());
   }
}

}  // namespace

void SetSignalSenderForTest(SignalSender sender) { g_signalSender.store(sender); }

void SetProcessLongTaskQueue(const Ref<WorkQueue> &queue) {
   ReaperState &s = State();
   LockHolder<Mutex> hold(s.queueMutex);
   s.longTaskQueue = queue;
}

Ref<WorkQueue> GetProcessLongTaskQueue() {
   ReaperState &s = State();
   {
      LockHolder<Mutex> hold(s.queueMutex);
      if (s.longTaskQueue) {
         return s.longTaskQueue;
      }
   }
   ThreadPool *pool = ThreadPool::GetCurrent();
   return pool != nullptr ? Ref<WorkQueue>(pool->GetLongTaskQueue()) : Ref<WorkQueue>();
}

bool ReaperMgr::Init() {
   ReaperState &s = State();
   Ref<WorkQueue> queue = GetProcessLongTaskQueue();
   if (!queue) {
      throw NotInitializedException("No thread pool to run the child reaper on");
   }
   if (s.initCalled.exchange(true)) {
      return true;
   }
   s.sleepInterval = 50000;
   s.minimumSleep = 5000;
   SetSigHandler(nullptr);
   GetSystemFactory()->CreateMutex(&s.tableLock);
   GetSystemFactory()->CreateMutex(&s.wakeLock);
   GetSystemFactory()->CreateCondition(&s.wakeCondition);
   s.runReaper.store(true);
   queue->Enqueue([] { ProcessReaps(); });
   Service::Logger *logger = DefaultLogger();
   if (logger->level >= kLogInfo) {
      Service::Log(logger, kLogInfo, "ReaperManager Initialized");
   }
   return true;
}

bool ReaperMgr::SetSigHandler(void (*handler)(int)) {
   struct sigaction action = {};
   action.sa_handler = handler != nullptr ? handler : SIG_DFL;
   sigemptyset(&action.sa_mask);
   action.sa_flags = 0;
   if (::sigaction(SIGCHLD, &action, nullptr) != 0) {
      int error = errno;
      Service::Logger *logger = DefaultLogger();
      if (logger->level >= kLogError) {
         Service::Log(logger, kLogError, "%1: sigaction() failed %2 %3", "SetSigHandler", error,
                      SystemErrorText(error));
      }
      return false;
   }
   return true;
}

void ReaperMgr::Register(ReapedChild *command) {
   ReaperState &s = State();
   if (!s.tableLock) {
      return;  // starts are refused while the reaper is not running
   }
   int32_t pid = command->GetPid();
   Ref<ReapedChild> displaced;
   {
      LockHolder<LockableObject> hold(*s.tableLock);
      auto found = s.table.find(pid);
      if (found != s.table.end()) {
         Service::Logger *logger = DefaultLogger();
         if (logger->level >= kLogError) {
            Service::Log(logger, kLogError, "Reaper had to discard pid %1, process exit code may be wrong/missing",
                         pid);
         }
         displaced = std::move(found->second);
         found->second = command;
      } else {
         s.table.emplace(pid, Ref<ReapedChild>(command));
      }
   }
   if (displaced) {
      // The earlier command will never see this id's exit: end its run as failed so its waiters
      // return.
      displaced->OnChildExit(kLostWaitStatus);
      return;
   }
   LockHolder<LockableObject> hold(*s.wakeLock);
   s.active.fetch_add(1);
   s.wakeCondition->Signal();
}

bool ReaperMgr::Kill(ReapedChild *command) {
   ReaperState &s = State();
   if (!s.tableLock) {
      return KillProcessGroup(command->GetPid());
   }
   LockHolder<LockableObject> hold(*s.tableLock);
   auto found = s.table.find(command->GetPid());
   if (found == s.table.end() || found->second.GetPtr() != command) {
      return false;
   }
   return KillProcessGroup(found->first);
}

bool ReaperMgr::KillProcessGroup(int32_t pid) {
   bool termSent = SendSignal(pid, SIGTERM) == 0;
   if (!termSent) {
      int error = errno;
      if (error == ESRCH) {
         return false;
      }
      LogKillFailure("killpg(%1, SIGTERM) failed, error:%2 detail:%3", pid, error);
   } else if (SendSignal(pid, SIGCONT) != 0) {
      int error = errno;
      if (error == ESRCH) {
         return true;
      }
      LogKillFailure("killpg(%1, SIGCONT) failed, error:%2 detail:%3", pid, error);
   }
   sched_yield();
   if (SendSignal(pid, SIGKILL) == 0) {
      sched_yield();
      return true;
   }
   int error = errno;
   if (error == ESRCH) {
      return termSent;
   }
   LogKillFailure("killpg(%1, SIGKILL) failed, error:%2 detail:%3", pid, error);
   return false;
}

bool ReaperMgr::IsShutDown() { return !State().runReaper.load(); }

std::string ReaperMgr::GetLastError() {
   ReaperState &s = State();
   LockHolder<Mutex> hold(s.lastErrorMutex);
   return s.lastError.empty() ? std::string("ReaperMgr: no such error") : s.lastError;
}

std::string ReaperMgr::ToString() {
   ReaperState &s = State();
   std::string first =
      FormatToString("CLASS: ReaperMgr {_runReaper(%1), waits(%2), reaps(%3), sleeps(%4), forks(%5), reapFailed(%6)",
                     s.runReaper.load(), s.waits.load(), s.reaps.load(), s.sleeps.load(),
                     static_cast<uint32_t>(s.forks.load()), static_cast<uint32_t>(s.reapFailed.load()));
   return FormatToString("%1, writeFailures(%2), badValues(%3), readFailures(%4)}", first,
                         static_cast<uint32_t>(s.writeFailures.load()), static_cast<uint32_t>(s.badValues.load()),
                         static_cast<uint32_t>(s.readFailures.load()));
}

void ReaperMgr::CountFork() { State().forks.fetch_add(1, std::memory_order_relaxed); }

int32_t ReaperMgr::GetActiveCount() { return State().active.load(); }

void ReaperMgr::ProcessReaps() {
   ReaperState &s = State();
   int oldValue = 0;
   int rc = pthread_setcanceltype(PTHREAD_CANCEL_DEFERRED, &oldValue);
   const char *failedCall = "pthread_setcanceltype() failed errno:%1 %2";
   if (rc == 0) {
      rc = pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, &oldValue);
      failedCall = "pthread_setcancelstate() failed errno:%1 %2";
   }
   if (rc != 0) {
      std::string text = FormatToString(failedCall, rc, SystemErrorText(rc));
      SetLastError(text);
      s.runReaper.store(false);
      Service::Logger *logger = DefaultLogger();
      if (logger->level >= kLogError) {
         Service::Log(logger, kLogError, "%1: %2", "ProcessReaps", text);
      }
      Shutdown();
      return;
   }

   int64_t deadline = RealMonotonicMicros() + s.sleepInterval;
   int64_t slice = s.sleepInterval;
   for (;;) {
      if (!s.runReaper.load()) {
         Shutdown();
         return;
      }
      if (s.active.load() <= 0) {
         WaitWhileIdle();
         continue;
      }
      ::usleep(static_cast<useconds_t>(slice));
      s.sleeps.fetch_add(1, std::memory_order_relaxed);
      int64_t remaining = deadline - RealMonotonicMicros();
      if (remaining >= s.minimumSleep) {
         slice = remaining;
         continue;
      }
      UpdateCmdObject();
      deadline = RealMonotonicMicros() + s.sleepInterval;
      slice = s.sleepInterval;
   }
}

bool ReaperMgr::UpdateCmdObject() {
   ReaperState &s = State();
   std::vector<std::pair<Ref<ReapedChild>, int32_t>> delivered;
   std::vector<int32_t> stopped;
   bool collected = false;
   {
      LockHolder<LockableObject> hold(*s.tableLock);
      for (auto entry = s.table.begin(); entry != s.table.end();) {
         int32_t pid = entry->first;
         s.waits.fetch_add(1, std::memory_order_relaxed);
         int status = 0;
         pid_t rc = ::waitpid(pid, &status, WNOHANG | WUNTRACED);
         if (rc == 0) {
            ++entry;
            continue;
         }
         if (rc == pid && WIFSTOPPED(status)) {
            stopped.push_back(pid);
            ++entry;
            continue;
         }
         if (rc == pid) {
            s.reaps.fetch_add(1, std::memory_order_relaxed);
            delivered.emplace_back(std::move(entry->second), status);
            collected = true;
         } else {
            int error = errno;
            if (error != ECHILD) {
               ++entry;
               continue;
            }
            s.reapFailed.fetch_add(1, std::memory_order_relaxed);
            Service::Logger *logger = DefaultLogger();
            if (logger->level >= kLogError) {
               Service::Log(logger, kLogError, "%1: waitpid(pid = %2) failed %3 %4", "UpdateCmdObject", pid, error,
                            SystemErrorText(error));
            }
            // The status is gone for good; a success must not be made up for it.
            delivered.emplace_back(std::move(entry->second), kLostWaitStatus);
         }
         entry = s.table.erase(entry);
         s.active.fetch_sub(1);
      }
   }
   for (auto &[command, status] : delivered) {
      command->OnChildExit(status);
   }
   delivered.clear();
   for (int32_t pid : stopped) {
      KillProcessGroup(pid);
   }
   return collected;
}

}  // namespace System
}  // namespace Brask
