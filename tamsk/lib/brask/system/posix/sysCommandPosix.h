#pragma once

// The POSIX command: pipes, fork and execve (spawnChild), exit delivery by the child reaper, the
// synchronous and asynchronous starts, the raw pipe reads and writes and the streams over the pipes.
//
// Each parent-side pipe end is owned by its stream, which closes it; the raw reads and writes share
// the descriptor. Streams need the stream environment of a pool thread: a start on any other thread
// runs the child with raw pipe I/O only, and the stream getters answer "Stream is not initialized".
// Once a stream has run an asynchronous operation its descriptor is non-blocking, so a raw read
// with nothing buffered then fails with "Nothing ready to read" instead of waiting.

#include <atomic>
#include <cstdint>
#include <string>

#include "tamsk/lib/brask/asio/stream.h"
#include "tamsk/lib/brask/main/logger.h"
#include "tamsk/lib/brask/main/ref.h"
#include "tamsk/lib/brask/system/condition.h"
#include "tamsk/lib/brask/system/mutex.h"
#include "tamsk/lib/brask/system/posix/reaperMgr.h"
#include "tamsk/lib/brask/system/scheduledItem.h"
#include "tamsk/lib/brask/system/sysCommandBase.h"

namespace Brask {
namespace System {

class SysCommandPosix : public SysCommandBase, public ReapedChild {
public:
   static constexpr int32_t kMaxCommandLength = 4096;
   static constexpr int64_t kWaitSliceMicros = 60000000;
   static constexpr int64_t kKillWaitMicros = 600000000;

   // Carries a start failure to a pool thread.
   class AsyncInvokeCallback : public ObjectImpl {
   public:
      AsyncInvokeCallback(SysCommandPosix *command, const Completion &completion, const Exception &failure);
      ~AsyncInvokeCallback() override;
      void Run();

   private:
      Ref<SysCommandPosix> _command;
      Completion _completion;
      Exception *_failure;
   };

   // The armed time-out of one asynchronous run, told apart from later runs by its generation.
   class AsyncInvokeTimeoutCallback : public ObjectImpl {
   public:
      AsyncInvokeTimeoutCallback(SysCommandPosix *command, const Completion &completion, uint64_t generation);
      void Run();

   private:
      Ref<SysCommandPosix> _command;
      Completion _completion;
      uint64_t _generation;
   };

   SysCommandPosix();
   ~SysCommandPosix() override;

   bool Invoke(bool mergeStderr) override;
   bool WaitForExit(int64_t timeoutMicros) override;
   bool AsyncInvoke(bool mergeStderr, int64_t timeoutMicros, const Completion &completion) override;
   bool HasExited() override;
   void GetOutputStream(int32_t streamType, Ref<Stream> *out) override;
   void GetInputStream(Ref<Stream> *out) override;

   std::string ToString() const override;

   int32_t GetPid() override { return _pid.load(); }
   bool OnChildExit(int32_t waitStatus) override;

protected:
   bool ReadInt(int32_t streamType, char *buffer, int32_t size, int32_t *count) override;
   void CloseStreamInt(int32_t streamType) override;
   bool WriteInt(const std::string &data) override;
   bool KillInt() override;
   int32_t GetMaxCommandLength() const override { return kMaxCommandLength; }

private:
   // The common part of both starts; the caller holds the command lock.
   void Start(bool mergeStderr, const Completion &completion);
   // The caller holds the command lock, which is released while waiting.
   bool WaitForExitLocked(int64_t timeoutMicros);
   // Under the exit lock: the delivered status becomes the exit code and the command is idle again.
   void UpdateExitStatus();
   // Closes every pipe end of the run, each once, through its stream where it has one.
   void CloseStreams();
   // The descriptor raw pipe I/O uses: the stream's while one exists (-1 once its user closed it),
   // otherwise the field.
   int LiveDescriptor(int32_t streamType);
   // Called in the start once the parent's ends are in _in, _out and _err.
   void MakeStreams(bool merged);
   void AsyncDone();
   void PostLongTask(const Functor<void> &functor);
   int DescriptorOf(int32_t streamType);

   std::atomic<int32_t> _in{-1};
   std::atomic<int32_t> _out{-1};
   std::atomic<int32_t> _err{-1};
   std::atomic<int32_t> _pid{-1};
   // Guards the three stream slots: the starts fill them under the command lock, CloseStream empties
   // them under a stream lock, and the getters read them under the command lock.
   mutable Mutex _streamSlotsMutex;
   Ref<Stream> _inStream;
   Ref<Stream> _outStream;
   Ref<Stream> _errStream;  // the same object as _outStream when merged
   Ref<Service::Logger> _logger;
   bool _exitSeen = false;
   Ref<Condition> _exitCondition;
   Ref<LockableObject> _exitMutex;
   int32_t _exitStatus = 0;
   Completion _completion;
   uint64_t _generation = 0;
   Ref<ScheduledItem> _timeoutItem;
};

}  // namespace System
}  // namespace Brask
