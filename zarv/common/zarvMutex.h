#pragma once

// The agent's named mutex with a condition. With mutex profiling on (off unless the setting
// "config.trace.mutex.profile" turns it on), waits for the lock and holds of it that last longer
// than the tolerance threshold are logged, and both times go to the statistics of the calling
// thread. With profiling off a lock costs one flag test more than the system mutex.

#include <cstdint>
#include <string>
#include <vector>

#include "tamsk/lib/brask/main/object.h"
#include "tamsk/lib/brask/main/ref.h"
#include "tamsk/lib/brask/system/lockableObject.h"

class ZarvLRO;
class ZarvMutex;

// What a thread holds while profiling is on: when each lock was taken, in lock order.
struct ZarvHeldLock {
   int64_t start;  // monotonic microseconds
   ZarvMutex *mutex;
};

// The per-thread state of the agent's common code. The process pool makes and frees it for its
// threads through the thread hooks; any other thread that locks a ZarvMutex while profiling is on
// gets one on first use, freed when the thread ends.
class ZarvThreadContext {
public:
   // The long-running operation the thread runs, or null.
   ZarvLRO *currentOperation = nullptr;
   std::vector<ZarvHeldLock> heldLocks;
   uint64_t reserved[2] = {0, 0};
   // Seeded from the thread id; the thread's own random numbers are drawn from it.
   uint64_t randomState = 0;

   // Installs a fresh context for the calling thread; keeps the one it already has.
   static void Create();
   // Frees the calling thread's context, if any.
   static void Destroy();
   // The calling thread's context, or null.
   static ZarvThreadContext *Get() noexcept;
   static ZarvThreadContext &GetOrCreate();
};

class ZarvMutex : public Brask::ObjectImpl {
public:
   // The rank is accepted for the callers' documentation of their lock order and not checked.
   ZarvMutex(const char *name, int32_t rank);
   ZarvMutex(const std::string &name, int32_t rank);
   ~ZarvMutex() override;

   // Not recursive: locking it again on the holding thread deadlocks.
   void Lock();
   void Unlock();
   bool IsLockedByCurrentThread() const;
   // With the mutex held: waits for a signal (a timeout in milliseconds, 0 for none); false when
   // the timeout passed (at once for a negative one). The mutex is held again on return.
   bool Wait(int64_t timeoutMillis);
   void Signal();
   void Broadcast();

   const std::string &GetName() const noexcept { return _name; }
   // The name that statistics go under: Foo-3 and Foo-12, or Foo#a and Foo#b, share Foo's.
   std::string GetStatsName() const;

   // Reads the tolerance threshold ("trace.mutex.toleranceThresholdMS") and the profiling switch
   // ("config.trace.mutex.profile", off by default), and makes the "ZarvMutex" logger on its first
   // call.
   static void Init();

private:
   void BeginHold(int64_t now) noexcept;
   // The hold this thread's last lock of this mutex began, ended by an unlock or a wait.
   void EndHold() noexcept;
   void ReportHold(int64_t startMicros) noexcept;
   void AddStatistic(const char *suffix, int64_t millis) noexcept;

   std::string _name;
   Brask::Ref<Brask::System::WaitableObjectImpl> _waitable;
};

// Holds a ZarvMutex for one scope, whatever way the scope is left.
class ZarvMutexHold {
public:
   explicit ZarvMutexHold(ZarvMutex *mutex) : _mutex(mutex) { _mutex->Lock(); }
   ~ZarvMutexHold() { _mutex->Unlock(); }
   ZarvMutexHold(const ZarvMutexHold &) = delete;
   ZarvMutexHold &operator=(const ZarvMutexHold &) = delete;

private:
   ZarvMutex *_mutex;
};
