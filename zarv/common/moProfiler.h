#pragma once

// The served profiler: lets a SOAP client read the process's statistics as text and query its
// performance counters. The profiler owns the counter registry object; each query is owned by its
// registration and keeps the registry alive, while the registry lists its queries without a
// reference. Lock order: a query's lock, then the registry's, never the reverse.

#include <cstdint>
#include <string>
#include <vector>

#include "tamsk/lib/brask/main/lwStatsBuilder.h"
#include "tamsk/lib/brask/main/perfCounter.h"
#include "zarv/common/zarvMoMutexed.h"
#include "zarv/zarvTypes.h"

namespace Brask::Service {
class Logger;
}  // namespace Brask::Service

class MoProfilerQuery;

class MoProfilerRegistry : public virtual Zarv::Profiler::Registry, public ZarvMoMutexed {
public:
   static constexpr const char *kId = "internal-profiler-registry";

   // Registers itself under its identifier; its profiler unregisters it.
   explicit MoProfilerRegistry(Brask::Service::Logger *logger);
   ~MoProfilerRegistry() override;

   void GetQuery(Brask::Ref<Pektra::DataArray<Pektra::MoRef>> &result) override { GetQueries(result); }
   void GetQueries(Brask::Ref<Pektra::DataArray<Pektra::MoRef>> &result);
   void EnumeratePath(const std::string &path, Brask::Ref<Pektra::Array<std::string>> &result) override;
   void CreateNamesQuery(Pektra::Array<std::string> *names, Brask::Ref<Pektra::MoRef> &result) override;
   // A pattern the expression library refuses throws its error; no query is made then.
   void CreateRegexQuery(const std::string &regex, bool caseSensitive, Brask::Ref<Pektra::MoRef> &result) override;
   void ClearAll() override;

   // Takes the registry's lock; erases the first entry of the query.
   void RemoveQuery(MoProfilerQuery *query);

   Brask::Service::Logger *GetLogger() const { return _logger.GetPtr(); }

private:
   // With the registry's lock held: the next identifier of the kind ("regex" or "names").
   std::string NextId(const char *kind);

   Brask::Ref<Brask::Service::Logger> _logger;
   Brask::Ref<Brask::PerfCounter::Registry> _counters;
   std::vector<MoProfilerQuery *> _queries;
   uint32_t _queryCounter = 0;
};

class MoProfilerQuery : public virtual Zarv::Profiler::Query, public ZarvMoMutexed {
public:
   // Registers itself under the identifier.
   MoProfilerQuery(Brask::Service::Logger *logger, const std::string &id, MoProfilerRegistry *registry,
                   Brask::PerfCounter::Query *source, Zarv::Profiler::Query::Info *info);
   ~MoProfilerQuery() override;

   void GetInfo(Brask::Ref<Zarv::Profiler::Query::Info> &result) override;
   void Execute(Brask::Ref<Pektra::DataArray<Zarv::Profiler::QueryResult>> &result) override;
   // Leaves the registry's list and the served objects; the registration's reference goes with it.
   void Destroy() override;

   Pektra::MoRef *GetMoRef() { return _GetMoRef(); }

private:
   Brask::Ref<Brask::Service::Logger> _logger;
   Brask::Ref<MoProfilerRegistry> _registry;
   Brask::Ref<Brask::PerfCounter::Query> _source;
   Brask::Ref<Zarv::Profiler::Query::Info> _info;
};

class MoProfiler : public virtual Zarv::Profiler::Profiler,
                   public Brask::PerfCounter::LwStatsProvider,
                   public ZarvMoMutexed {
public:
   // Makes the registry; the creator registers the profiler itself.
   MoProfiler(const std::string &id, Brask::Service::Logger *logger);
   ~MoProfiler() override;

   // The object, session and system statistics ("/Heap" only with "debug.heapWalkEnabled").
   void GetStats(Brask::PerfCounter::LwStatsBuilder &builder);
   void CollectStats(Brask::PerfCounter::LwStatsBuilder &builder) override { GetStats(builder); }

   void GetPerfCounterRegistry(Brask::Ref<Pektra::MoRef> &result) override;
   void GetObjectScores(std::string &result) override;
   // The process keeps no reference tracker and its heap walk adds nothing: both are empty.
   void GetRefTrackerScores(std::string &result) override { result.clear(); }
   void GetHeapInformation(std::string &result) override;

   MoProfilerRegistry *GetRegistry() const { return _registry.GetPtr(); }

private:
   Brask::Ref<MoProfilerRegistry> _registry;
};
