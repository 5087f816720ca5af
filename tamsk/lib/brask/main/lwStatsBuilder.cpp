/*
 * Gathers samples into private accumulators named by a stack of path parts, and hands each
 * thread's builders over to their published maps when its outermost counter scope closes.
 * BeginThreadCounters raises the thread's depth, GetThreadCounter gives out a builder per map
 * while the depth is above zero, and MergeThreadCounters merges and clears once it is back at
 * zero. Samples therefore go in without locking, and the shared map is touched only at the merge.
 */
#include "tamsk/lib/brask/main/lwStatsBuilder.h"

#include <map>

#include "tamsk/lib/brask/main/exception.h"
#include "tamsk/lib/brask/main/formatter.h"
#include "tamsk/lib/brask/main/logger.h"
#include "tamsk/lib/brask/main/threadLocalSlots.h"
#include "tamsk/lib/brask/main/writer.h"
#include "tamsk/lib/brask/system/thread.h"

namespace Brask {
namespace PerfCounter {

namespace {

// Room given to a name part and to a path before text goes in, so reuse does not allocate.
constexpr size_t kPartRoom = 96;

// Shared by all threads, which works because the factory has no state and Create only makes a new
// object.
Factory<LwCounter> g_counterFactory;

// The thread's builders, one per published map, and the depth of its counter scopes.
class TlsMapObj : public ObjectImpl {
public:
   // The key's reference keeps the published map alive until the merge. std::map does not move its
   // elements, so a builder already given out stays in place when another map's builder is added.
   std::map<Ref<PublishedAccumulatorMap>, LwStatsBuilderImpl> builders;
   uint32_t depth = 0;
};

TlsSlotKey g_countersSlot;

TlsMapObj *FindThreadCounters() {
   return dynamic_cast<TlsMapObj *>(System::Thread::GetCurrent()->GetLocalObject(g_countersSlot.Get()));
}

}  // namespace

LwStatsBuilderImpl::Accumulators LwStatsBuilderImpl::MakeAccumulators() {
   Accumulators map(1);
   map.max_load_factor(1.0f);
   return map;
}

LwStatsBuilderImpl::LwStatsBuilderImpl() : _accumulators(MakeAccumulators()), _scopes(4) {}

std::string &LwStatsBuilderImpl::NextPart() {
   Scope &scope = Current();
   ++scope.used;
   // Popped parts remain in the vector as empty strings with their memory, and are reused here.
   // Only a push beyond the parts made so far, the fifth in a new scope, adds a string.
   if (scope.used > scope.parts.size()) {
      scope.parts.emplace_back();
   }
   std::string &part = scope.parts[scope.used - 1];
   part.reserve(kPartRoom);
   return part;
}

void LwStatsBuilderImpl::PushName(const std::string &name) { NextPart().append(name); }

void LwStatsBuilderImpl::PushKeyValue(const std::string &key, const std::string &value) {
   FormatAppend(NextPart(), "%1='%2'", key, value);
}

void LwStatsBuilderImpl::PopName() {
   Scope &scope = Current();
   if (scope.used == 0) {
      throw InvalidStateException();
   }
   // Must be emptied here, because NextPart hands the same string out again and its callers append
   // to it.
   scope.parts[scope.used - 1].clear();
   --scope.used;
}

void LwStatsBuilderImpl::PushScope() {
   ++_depth;
   // A scope closed earlier is reused and is already empty, since PopScope and Reset clear it.
   // Growing the vector may move the scopes, so a reference from Current() must not be kept across
   // this call.
   if (_depth > _scopes.size()) {
      _scopes.emplace_back();
   }
}

void LwStatsBuilderImpl::PopScope() {
   // At least one scope stays open, because Current() indexes with _depth - 1.
   if (_depth <= 1) {
      throw InvalidStateException();
   }
   Scope &scope = Current();
   for (std::string &part : scope.parts) {
      part.clear();
   }
   scope.used = 0;
   --_depth;
}

// With the parts "a" and "b" the result is "/a/b/", and "/" without parts. Outer scopes do not
// contribute.
std::string LwStatsBuilderImpl::GetPath() {
   std::string path;
   path.reserve(kPartRoom);
   path += '/';
   const Scope &scope = Current();
   for (uint64_t i = 0; i < scope.used; ++i) {
      path.append(scope.parts[i]).append("/");
   }
   return path;
}

LwAccumulator *LwStatsBuilderImpl::Find(const std::string &name, FactoryBase &factory) {
   std::string full = GetPath();
   full += name;
   Ref<LwAccumulator> &entry = _accumulators[full];
   if (!entry) {
      factory.Create(entry);
      // Swaps the text into the accumulator instead of copying it. This has to follow the lookup,
      // as full no longer holds the path afterwards.
      entry->TakeName(full);
   }
   return entry.GetPtr();
}

LwAccumulator *LwStatsBuilderImpl::AddCounter(const std::string &name, int64_t sample, FactoryBase &factory) {
   LwAccumulator *accumulator = Find(name, factory);
   accumulator->Add(sample);
   return accumulator;
}

LwAccumulator *LwStatsBuilderImpl::AddCounter(const std::string &name, int64_t sample) {
   return AddCounter(name, sample, g_counterFactory);
}

LwAccumulator *LwStatsBuilderImpl::MergeCounter(const std::string &name, LwAccumulator *other, FactoryBase &factory) {
   LwAccumulator *accumulator = Find(name, factory);
   // Even for a new name the factory makes a separate accumulator that absorbs the figures, so
   // other itself is not stored.
   accumulator->Merge(other);
   return accumulator;
}

void LwStatsBuilderImpl::Reset() {
   // Zero is only a passing state: PushScope below raises it to 1 and reopens the first scope.
   // Current() must not be called in between.
   _depth = 0;
   for (Scope &scope : _scopes) {
      for (std::string &part : scope.parts) {
         part.clear();
      }
      scope.used = 0;
   }
   _accumulators = MakeAccumulators();
   PushScope();
}

void PrintStats(const LwStatsBuilderImpl &builder, Writer &writer) {
   AccumulatorStats stats;
   for (const auto &entry : builder.GetAccumulators()) {
      // GetStats appends, so without this the lines of earlier accumulators would be printed
      // again.
      stats.clear();
      entry.second->GetStats(stats);
      for (const auto &stat : stats) {
         Format(writer, "%1 %2\n", stat.first->name, static_cast<long long>(stat.second.value));
      }
   }
}

void BeginThreadCounters() {
   TlsMapObj *counters = FindThreadCounters();
   if (counters == nullptr) {
      counters = new TlsMapObj;
      System::Thread::GetCurrent()->SetLocalObject(g_countersSlot.Get(), counters);
   }
   ++counters->depth;
}

LwStatsBuilder *GetThreadCounter(PublishedAccumulatorMap *map) {
   TlsMapObj *counters = FindThreadCounters();
   if (counters == nullptr || counters->depth == 0) {
      throw InvalidStateException();
   }
   return &counters->builders[Ref<PublishedAccumulatorMap>(map)];
}

void MergeThreadCounters() noexcept {
   TlsMapObj *counters = FindThreadCounters();
   // The order of the tests matters: the depth is lowered only when it is above zero, so an
   // unmatched call cannot wrap it around. With two scopes open, the inner close takes it from 2
   // to 1 and returns.
   if (counters == nullptr || counters->depth == 0 || --counters->depth != 0) {
      return;
   }
   // Keeps the record alive should a merge release the thread's objects.
   Ref<TlsMapObj> hold(counters);
   for (auto &entry : counters->builders) {
      // Caught per map, so a failure in one still lets the others merge.
      try {
         entry.first->MergeCounters(entry.second);
      } catch (const Exception &e) {
         Service::Logger *logger = Service::GetDefaultLogger();
         if (logger->level >= Service::kLogError) {
            Service::Log(logger, Service::kLogError, "While merging TLS counters: %1", &e);
         }
      }
   }
   // Also drops builders whose merge failed. For the rest it ends the sharing of accumulators that
   // the published map has taken over.
   counters->builders.clear();
}

}  // namespace PerfCounter
}  // namespace Brask
