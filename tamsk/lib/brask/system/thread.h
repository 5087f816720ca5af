#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tamsk/lib/brask/main/config.h"
#include "tamsk/lib/brask/main/object.h"
#include "tamsk/lib/brask/main/ref.h"
#include "tamsk/lib/brask/main/threadLocalSlots.h"

namespace Brask {
namespace System {

// The process's time base: microseconds of the monotonic clock, read through the time seam.
int64_t GetMonotonicMicros();
// Sleeps the whole time, also when signals interrupt it.
void SleepMicros(int64_t micros);
// The kernel thread id of the calling thread (cached per thread).
int32_t GetCurrentThreadId();
// Whether the C log facility's records are forwarded to the framework's log (always).
bool ShouldForwardCLog();

class Thread : public virtual Object {
public:
   // The calling thread's object; a thread not started by CreateThread gets one on its first call.
   static Thread *GetCurrent();

   virtual void Sleep(int64_t micros) = 0;
   virtual bool WaitForReadable(int fd) = 0;
   // A negative time-out waits without limit.
   virtual bool WaitForReadable(int fd, int64_t timeoutMicros) = 0;
   // The object kept under a slot id of AllocTlsSlot (no reference is taken), or null.
   virtual Object *GetLocalObject(TlsSlotId id) = 0;
   // The thread takes a reference on the object and releases the one stored before.
   virtual void SetLocalObject(TlsSlotId id, Object *object) = 0;

protected:
   virtual ~Thread() = default;
};

struct PollEntry {
   int32_t fd;
   int32_t kind;  // kPollWritable waits for writability, anything else for readability
};
constexpr int32_t kPollWritable = 2;

class ThreadControl : public virtual Object {
public:
   // Reads its own keys from the pool's section "brask/threadPool": "MaxFdsPerThread" above 0
   // becomes the process's open-file limit (soft and hard); absent (-1), 0 or less, or no view at
   // all, leaves the limit alone. A malformed number throws NumberFormatException.
   virtual void Init(Service::Config::View *view) = 0;
   // Kept for the pool's call sequence; no caller gives them meaning.
   virtual void OnInit() = 0;
   virtual int32_t GetFlags() = 0;
   // Starts a detached thread running fn with a stack of stackKb KiB (at least the platform minimum).
   virtual void CreateThread(const std::function<void()> &fn, uint32_t stackKb, Ref<Thread> &thread) = 0;
   virtual void OnThreadEnlisted() = 0;
   virtual void OnThreadDelisted() = 0;
   // Names the calling thread (the kernel keeps 15 bytes).
   virtual void SetThreadName(const std::string &name) = 0;
   virtual int32_t GetMaxFdsPerPoll() = 0;
   virtual void CreateWakePipe(int &readFd, int &writeFd) = 0;
   virtual void Wake(int writeFd) = 0;
   virtual void DrainWakePipe(int readFd) = 0;
   // Waits without limit until an entry is ready; ready holds the entries' indices in order.
   virtual void DoPoll(const std::vector<PollEntry> &entries, std::vector<int32_t> &ready) = 0;

protected:
   virtual ~ThreadControl() = default;
};

}  // namespace System
}  // namespace Brask
