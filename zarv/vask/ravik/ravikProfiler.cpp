#include "zarv/vask/ravik/ravikProfiler.h"

#include <algorithm>
#include <utility>

#include "pektl/pektlTypes.h"
#include "tamsk/lib/brask/main/exception.h"
#include "tamsk/lib/brask/main/logIfEnabled.h"
#include "tamsk/lib/brask/main/lwAccumulator.h"
#include "tamsk/lib/brask/main/perfCounterRegistry.h"
#include "tamsk/lib/brask/system/rolloverLogWriter.h"
#include "tamsk/lib/brask/system/systemFactory.h"
#include "zarv/common/zarvConfig.h"
#include "zarv/common/zarvPektra.h"
#include "zarv/common/zarvPublished.h"
#include "zarv/common/agentUtil.h"
#include "zarv/common/earlyInit.h"
#include "zarv/common/workItems.h"

namespace {

using Brask::Ref;
using Brask::Service::kLogError;
using Brask::Service::kLogInfo;
using Brask::Service::kLogTrivia;
using Brask::Service::kLogVerbose;
using Brask::Service::Logger;

constexpr uint32_t kDefaultInterval = 300;

Logger *ProfilerLogger() {
   static Logger *logger = Vask::GetLogger("RavikProfiler").Detach();
   return logger;
}

template <class... A>
void Say(Logger *logger, int32_t level, const char *format, const A &...args) {
   Brask::Service::LogIfEnabled(logger, level, format, args...);
}

// Read by threads of the whole process until it ends.
template <class T>
ZarvPublished<T> &Published() {
   static auto *published = new ZarvPublished<T>();
   return *published;
}

[[noreturn]] void ThrowNotImplemented() {
   Ref<Pektra::Fault::NotImplemented> fault(new Pektra::Fault::NotImplemented());
   fault->ThrowFault();
}

}  // namespace

// --- The profiler ---------------------------------------------------------------------------

Ref<RavikProfiler> RavikProfiler::Get() {
   static std::mutex creation;
   std::lock_guard<std::mutex> hold(creation);
   Ref<RavikProfiler> profiler = Published<RavikProfiler>().Get();
   if (!profiler) {
      profiler = new RavikProfiler();
      Published<RavikProfiler>().Set(profiler);
   }
   return profiler;
}

bool RavikProfiler::Init() {
   Get()->Initialize();
   return true;
}

void RavikProfiler::ResetForTest() {
   Ref<RavikProfiler> profiler = Published<RavikProfiler>().Get();
   Published<RavikProfiler>().Set(Ref<RavikProfiler>());
   if (!profiler) {
      return;
   }
   profiler->_enabled.store(false);
   profiler->_initialised.store(false);
   std::map<uint64_t, Ref<Brask::System::ScheduledItem>> pending;
   {
      std::lock_guard<std::mutex> hold(profiler->_mutex);
      pending.swap(profiler->_pending);
   }
   for (const auto &[id, item] : pending) {
      if (item) {
         item->Cancel();
      }
   }
}

void RavikProfiler::Initialize() {
   CreateRavikProfileLogger();
   int64_t interval = ZarvConfig::GetLong(kDefaultInterval, "ravik.dumpProfileInterval");
   _interval.store(interval == 0 ? kDefaultInterval : static_cast<uint32_t>(interval));
   if (ZarvConfig::GetBool(false, "ravik.profile.enabled")) {
      Enable();
   }
   _initialised.store(true);
}

void RavikProfiler::CreateRavikProfileLogger() {
   const int64_t maxFileSize = ZarvConfig::GetLong(5242880, "profilelog.maxFileSize");
   const int64_t maxFileNum = ZarvConfig::GetLong(10, "profilelog.maxFileNum");
   try {
      Ref<Brask::Writer> rolling;
      Brask::System::GetSystemFactory()->CreateRolloverLogWriter(
         Vask::GetLogDirectory(), "ravik-profiler", maxFileSize, static_cast<int32_t>(maxFileNum),
         Brask::System::GetLogHeaderWriter(), Brask::System::GetLogHeaderWriter(), std::string(), false, -1, &rolling);
      Ref<Logger> writer = Brask::Service::CreateRootLogger(rolling, "file", "RavikProfiler", false);
      writer->level = kLogTrivia;
      UseProfileWriter(writer);
   } catch (const Brask::Exception &e) {
      Say(ProfilerLogger(), kLogError, "[CreateRavikProfileLogger] failed to create rollover log writer. Exception: %1",
          e.GetMessage());
   }
}

void RavikProfiler::UseProfileWriter(const Ref<Logger> &writer) {
   Ref<Logger> replaced;
   std::lock_guard<std::mutex> hold(_mutex);
   replaced = std::exchange(_writer, writer);
}

Ref<Logger> RavikProfiler::Writer() {
   std::lock_guard<std::mutex> hold(_mutex);
   return _writer;
}

Ref<Logger> RavikProfiler::MessageLogger() {
   Ref<Logger> writer = Writer();
   return writer ? writer : Ref<Logger>(ProfilerLogger());
}

void RavikProfiler::Enable() {
   _enabled.store(true);
   Say(MessageLogger().GetPtr(), kLogVerbose,
       "[RavikProfiler::Enable] RAVIK profiling enabled. Dump profile data every %1 seconds", _interval.load());
   ScheduleDump();
}

void RavikProfiler::Disable() {
   _enabled.store(false);
   ProcessDumpProfileData();
   Say(MessageLogger().GetPtr(), kLogVerbose, "[RavikProfiler::Disable] RAVIK profiling disabled");
}

void RavikProfiler::ScheduleDump() {
   Ref<RavikProfiler> self(this);
   uint64_t id = 0;
   {
      std::lock_guard<std::mutex> hold(_mutex);
      id = _nextItem++;
      _pending[id];
   }
   Ref<Brask::System::ScheduledItem> item;
   ZarvUtil_ScheduleTimerWrapper(
      [self, id] {
         // A running dump is no longer pending: counted on, it would make the count look whole
         // before the dump it schedules next is in. Its entry stays until it has run, so that a
         // ScheduleDump that returns only now does not take it for one still to come.
         {
            std::lock_guard<std::mutex> hold(self->_mutex);
            auto entry = self->_pending.find(id);
            if (entry != self->_pending.end()) {
               entry->second = nullptr;
            }
         }
         struct Done {
            RavikProfiler &profiler;
            uint64_t id;
            ~Done() {
               std::lock_guard<std::mutex> hold(profiler._mutex);
               profiler._pending.erase(id);
            }
         } done{*self, id};
         self->ProcessDumpProfileData();
      },
      static_cast<int64_t>(_interval.load()) * 1000000, item, false);
   std::lock_guard<std::mutex> hold(_mutex);
   // A dump that ran already took its entry out.
   auto entry = _pending.find(id);
   if (entry != _pending.end()) {
      entry->second = item;
   }
}

size_t RavikProfiler::GetPendingDumps() {
   std::lock_guard<std::mutex> hold(_mutex);
   return static_cast<size_t>(std::count_if(_pending.begin(), _pending.end(),
                                            [](const auto &entry) { return static_cast<bool>(entry.second); }));
}

void RavikProfiler::ProcessDumpProfileData() {
   if (!_initialised.load()) {
      return;
   }
   if (_dumpInProgress.exchange(true)) {
      Say(MessageLogger().GetPtr(), kLogInfo,
          "[RavikProfiler::ProcessDumpProfileData] Skip writing out profile data as the prior write request is "
          "in-progress");
      return;
   }
   try {
      DumpProfileData();
   } catch (...) {
      _dumpInProgress.store(false);
      throw;
   }
   _dumpInProgress.store(false);
   if (_enabled.load()) {
      ScheduleDump();
   }
}

void RavikProfiler::DumpProfileData() {
   Ref<Logger> writer = Writer();
   if (!writer) {
      return;
   }
   Ref<Brask::PerfCounter::Query> query;
   Brask::PerfCounter::GetRegistry()->CreateRegexQuery(".*", true, query);
   Brask::PerfCounter::QueryResults results;
   query->Execute(results);
   Brask::Service::Log(writer.GetPtr(), kLogInfo, "BEGIN: Profile data");
   for (const auto &[name, result] : results) {
      Brask::Service::Log(writer.GetPtr(), kLogInfo, "%1 %2", name, result->value.value);
   }
   Brask::Service::Log(writer.GetPtr(), kLogInfo, "END: Profile data");
}

// --- The profile manager ----------------------------------------------------------------------

bool RavikProfileManager::Init() {
   Ref<RavikProfileManager> made(new RavikProfileManager());
   Published<RavikProfileManager>().Set(made);
   ZarvPektra::RegisterMo(made.GetPtr());
   return true;
}

Ref<RavikProfileManager> RavikProfileManager::Get() { return Published<RavikProfileManager>().Get(); }

void RavikProfileManager::ReleaseForTest() {
   if (Ref<RavikProfileManager> manager = Get()) {
      ZarvPektra::UnregisterMo(manager.GetPtr());
   }
   Published<RavikProfileManager>().Set(Ref<RavikProfileManager>());
}

// The object lock is never taken: the profiler guards itself.
RavikProfileManager::RavikProfileManager() : RavikManagedObject("ravikProfileManager", 5) {}

RavikProfileManager::~RavikProfileManager() = default;

void RavikProfileManager::Enable() { RavikProfiler::Get()->Enable(); }

void RavikProfileManager::Disable() { RavikProfiler::Get()->Disable(); }

bool RavikProfileManager::IsEnabled() { return RavikProfiler::Get()->IsEnabled(); }

void RavikProfileManager::Clear() { Brask::PerfCounter::GetPublishedAccumulatorMap()->PublishAll(); }

// --- The served profiler ----------------------------------------------------------------------

bool RavikMoProfiler::Init() {
   // The earlier one goes first: its counter registry holds the registry's identifier, which the
   // new one registers under.
   Release();
   Ref<RavikMoProfiler> made(new RavikMoProfiler("zarva-profiler", Brask::Service::GetDefaultLogger()));
   Published<RavikMoProfiler>().Set(made);
   ZarvPektra::RegisterMo(made.GetPtr());
   return true;
}

Ref<RavikMoProfiler> RavikMoProfiler::Get() { return Published<RavikMoProfiler>().Get(); }

void RavikMoProfiler::Release() {
   if (Ref<RavikMoProfiler> profiler = Get()) {
      ZarvPektra::UnregisterMo(profiler.GetPtr());
   }
   Published<RavikMoProfiler>().Set(Ref<RavikMoProfiler>());
}

void RavikMoProfiler::EnableCollection(const std::string &) { ThrowNotImplemented(); }

void RavikMoProfiler::DisableCollection(const std::string &) { ThrowNotImplemented(); }

void RavikMoProfiler::GetZarvaObjectScores(const std::string &, std::string &) { ThrowNotImplemented(); }
