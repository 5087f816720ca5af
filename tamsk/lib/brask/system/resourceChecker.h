#pragma once

// A periodic watchdog over one numeric resource of the process: it reads the current value every
// period, warns above the soft limit and ends the process above the hard limit. Subclasses supply
// the measurement and the operating-system limit.

#include <cstdint>
#include <functional>
#include <string>

#include "tamsk/lib/brask/main/object.h"
#include "tamsk/lib/brask/main/logger.h"
#include "tamsk/lib/brask/main/ref.h"
#include "tamsk/lib/brask/system/lockableObject.h"
#include "tamsk/lib/brask/system/scheduledItem.h"

namespace Brask {
namespace System {

// The checks run as delayed work on the long-task queue of the pool of the thread that calls Start
// (WrongThreadException from any other thread), unless a scheduler was set.
class ResourceChecker : public LockableObjectImpl {
public:
   // Runs fn once after delayMicros and returns the item that cancels it.
   using Scheduler = std::function<Ref<ScheduledItem>(std::function<void()> fn, int64_t delayMicros)>;

   void SetScheduler(Scheduler scheduler);

   void Configure(int32_t periodSecs, int32_t softLimit, int32_t hardLimit, int32_t systemLimit);
   void Start();
   void Stop();
   // One periodic check; normally run by the scheduled item.
   void Check();

   virtual void SetHardLimit(int32_t limit) { _hardLimit = limit; }
   virtual void SetSoftLimit(int32_t limit) { _softLimit = limit; }
   virtual int32_t GetHardLimit() { return _hardLimit; }
   virtual int32_t GetSoftLimit() { return _softLimit; }
   virtual void SetSystemLimit(int32_t limit) = 0;
   virtual int64_t GetCurrentValue() = 0;

   bool IsScheduled();

protected:
   explicit ResourceChecker(std::string name);
   ~ResourceChecker() override;

   void Log(int level, const std::string &text);
   // Stop for callers that already hold the checker lock (the measurement runs under it).
   void StopLocked();

   const std::string _name;
   Ref<Service::Logger> _logger;

private:
   void ScheduleLocked();

   Scheduler _scheduler;
   int32_t _periodSecs = 0;
   int32_t _softLimit = 0;
   int32_t _hardLimit = 0;
   Ref<ScheduledItem> _item;
};

// Measures the process's virtual memory in KiB; its system limit is the address space. The
// source stays open once it was read, so a process that ran out of descriptors is still measured;
// a round in which it cannot be read for want of descriptors or memory is skipped, and only a
// source that does not exist stops the checker.
class MemoryChecker : public ResourceChecker {
public:
   // sourcePath: the file the value is read from ("/proc/self/maps" or "/proc/self/status").
   explicit MemoryChecker(std::string sourcePath = DefaultSource());
   ~MemoryChecker() override;
   void SetSystemLimit(int32_t limit) override;
   int64_t GetCurrentValue() override;
   static std::string DefaultSource();

private:
   // The whole source, read again from its start; false with errno's value in error.
   bool ReadSource(std::string &content, int &error);
   const std::string _source;
   int _fd = -1;  // the open source; used by GetCurrentValue, which the check calls under the lock
};

// Measures nothing; exists to set the open-file limit.
class HandleChecker : public ResourceChecker {
public:
   HandleChecker();
   void SetSystemLimit(int32_t limit) override;
   int64_t GetCurrentValue() override { return 0; }
};

void CreateMemoryChecker(Ref<ResourceChecker> &checker);

// Keeps the allocator from holding mappings that the memory checker counts after their memory was
// freed. Applied before main in every program that has the memory checker.
void BoundAllocatorArenas();
void CreateHandleChecker(Ref<ResourceChecker> &checker);

}  // namespace System
}  // namespace Brask
