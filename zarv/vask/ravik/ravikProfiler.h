#pragma once

// Profiling: while it is on, the values of every performance counter of the process are written
// periodically into the rolling profile log "ravik-profiler" in the log directory. RavikProfiler
// owns the log and the periodic dump; the served profile manager "ravikProfileManager" switches it
// on and off; the served profiler "zarva-profiler" is the common server's profiler, reachable as
// the service's "profiler".

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "tamsk/lib/brask/main/logger.h"
#include "tamsk/lib/brask/main/object.h"
#include "tamsk/lib/brask/main/ref.h"
#include "tamsk/lib/brask/system/scheduledItem.h"
#include "vask/vaskTypes.h"
#include "zarv/common/moProfiler.h"
#include "zarv/vask/ravik/core/ravikManagedObject.h"

class RavikProfiler : public Brask::ObjectImpl {
public:
   // The process's profiler, made on first use.
   static Brask::Ref<RavikProfiler> Get();
   // The start step on the process's profiler. True.
   static bool Init();
   // Tests only: withdraws the pending dumps and drops the process's profiler.
   static void ResetForTest();

   // The profile log (a failure leaves the profiler without one), the dump interval
   // ("ravik.dumpProfileInterval", 0 meaning 300) and "ravik.profile.enabled".
   void Initialize();
   // Each call starts one more dump cycle, which runs until the next Disable.
   void Enable();
   // A last dump at once, then no more.
   void Disable();
   bool IsEnabled() const { return _initialised.load() && _enabled.load(); }
   uint32_t GetInterval() const { return _interval.load(); }
   // The dumps scheduled on the timer that have not run to their end.
   size_t GetPendingDumps();

   // One scheduled dump: skipped while another is being written, rescheduled while enabled.
   void ProcessDumpProfileData();
   // Writes every counter's value into the profile log, when there is one.
   void DumpProfileData();

   // The profile log that dumps and messages go to (null: none).
   void UseProfileWriter(const Brask::Ref<Brask::Service::Logger> &writer);

private:
   void CreateRavikProfileLogger();
   void ScheduleDump();
   // The profile log when there is one, else the "RavikProfiler" logger.
   Brask::Ref<Brask::Service::Logger> MessageLogger();
   Brask::Ref<Brask::Service::Logger> Writer();

   std::atomic<bool> _initialised{false};
   std::atomic<bool> _enabled{false};
   std::atomic<bool> _dumpInProgress{false};
   std::atomic<uint32_t> _interval{0};
   std::mutex _mutex;
   // Under _mutex.
   Brask::Ref<Brask::Service::Logger> _writer;
   // The dumps scheduled and not yet run, by a number of their own; null while being scheduled.
   std::map<uint64_t, Brask::Ref<Brask::System::ScheduledItem>> _pending;
   uint64_t _nextItem = 0;
};

class RavikProfileManager : public Vask::ProfileManager, public RavikManagedObject {
public:
   // Start step: makes, publishes and serves the process's profile manager. True.
   static bool Init();
   // Empty before Init.
   static Brask::Ref<RavikProfileManager> Get();
   // Tests only: withdraws and drops the process's profile manager.
   static void ReleaseForTest();

   RavikProfileManager();

   void Enable() override;
   void Disable() override;
   bool IsEnabled() override;
   // Publishes every accumulator of the process's published-accumulator map.
   void Clear() override;

protected:
   ~RavikProfileManager() override;
};

class RavikMoProfiler : public MoProfiler {
public:
   // Start step: makes, publishes and serves the served profiler. True.
   static bool Init();
   // Empty before Init.
   static Brask::Ref<RavikMoProfiler> Get();
   // Withdraws and drops the served profiler (Init does before it makes a new one).
   static void Release();

   RavikMoProfiler(const std::string &id, Brask::Service::Logger *logger) : MoProfiler(id, logger) {}

   // Not provided by the agent: each answers NotImplemented.
   void EnableCollection(const std::string &name) override;
   void DisableCollection(const std::string &name) override;
   void GetZarvaObjectScores(const std::string &name, std::string &result) override;

protected:
   ~RavikMoProfiler() override = default;
};
