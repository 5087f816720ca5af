#pragma once

// The one collector of child exit statuses in the process. Every child started by a command is
// registered here; one long-running loop on the thread pool polls the registered children every
// 50 ms with a non-blocking waitpid and hands each status back. SIGCHLD keeps its default
// disposition, so an exited child stays collectable until the loop waits for it.

#include <signal.h>

#include <cstdint>
#include <string>

#include "tamsk/lib/brask/main/object.h"
#include "tamsk/lib/brask/main/ref.h"
#include "tamsk/lib/brask/system/workQueue.h"

namespace Brask {
namespace System {

// What the reaper needs of a started command.
class ReapedChild : public virtual Object {
public:
   virtual int32_t GetPid() = 0;
   // Called on the reaper's thread with no reaper lock held; always true.
   virtual bool OnChildExit(int32_t waitStatus) = 0;

protected:
   ~ReapedChild() = default;
};

class ReaperMgr {
public:
   // Delivered instead of a wait status when the child's real status can no longer be had (another
   // waiter collected it, or its entry was taken over by a new child of the same id). It reads as
   // neither a normal exit nor a signal, so the command reports a failure.
   static constexpr int32_t kLostWaitStatus = -1;

   // Starts the loop on the long-task queue (SetProcessLongTaskQueue) and returns true; a second call
   // changes nothing. NotInitializedException when no queue was installed.
   static bool Init();
   // SIGCHLD's handler (null: the default disposition).
   static bool SetSigHandler(void (*handler)(int));
   static void Register(ReapedChild *command);
   // Kills the command's child only while the table maps its id to this very command.
   static bool Kill(ReapedChild *command);
   // TERM, CONT (so a stopped group can act on TERM), then KILL to the process group.
   static bool KillProcessGroup(int32_t pid);
   static bool IsShutDown();
   static std::string GetLastError();
   static std::string ToString();
   // A command start, for the statistics.
   static void CountFork();

   // The loop and one collection pass; public for the thread pool and for tests.
   static void ProcessReaps();
   static bool UpdateCmdObject();
   // Entries in the table.
   static int32_t GetActiveCount();
};

// Tests watch the kill sequence by replacing the function that sends each signal (null restores
// kill or killpg); the replacement may forward to the real one.
using SignalSender = int (*)(int32_t pid, int signal);
void SetSignalSenderForTest(SignalSender sender);

// The long-task queue on which the reaper's loop runs and the commands post their completions and
// time-outs: the installed queue, else the long-task queue of the calling thread's pool (null off
// the pool). Install the application's pool's queue at start-up so off-pool callers find it too.
void SetProcessLongTaskQueue(const Ref<WorkQueue> &queue);
Ref<WorkQueue> GetProcessLongTaskQueue();

}  // namespace System
}  // namespace Brask
