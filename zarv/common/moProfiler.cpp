#include "zarv/common/moProfiler.h"

#include <algorithm>

#include "tamsk/lib/brask/http/httpClientPool.h"
#include "tamsk/lib/brask/main/formatter.h"
#include "tamsk/lib/brask/main/logIfEnabled.h"
#include "tamsk/lib/brask/main/logger.h"
#include "tamsk/lib/brask/main/lwAccumulator.h"
#include "tamsk/lib/brask/main/perfCounterRegistry.h"
#include "tamsk/lib/brask/main/service.h"
#include "tamsk/lib/brask/main/sessionPool.h"
#include "tamsk/lib/brask/main/writer.h"
#include "tamsk/lib/brask/system/threadPool.h"
#include "zarv/common/zarvConfig.h"
#include "zarv/common/zarvLro.h"
#include "zarv/common/zarvPektra.h"

using Brask::Ref;
using Brask::Service::kLogVerbose;
using Brask::Service::Log;

namespace {

// The heap walk of a build that has one; this process has none, so it adds nothing.
void WalkHeap(Brask::PerfCounter::LwStatsBuilder &) {}

std::string PrintedStats(const Brask::PerfCounter::LwStatsBuilderImpl &builder) {
   Ref<Brask::StringWriter> writer = Brask::CreateStringWriter();
   Brask::PerfCounter::PrintStats(builder, *writer);
   return writer->GetString();
}

}  // namespace

// ---- MoProfilerRegistry

MoProfilerRegistry::MoProfilerRegistry(Brask::Service::Logger *logger)
    : ZarvMoMutexed(kId, 2), _logger(logger), _counters(Brask::PerfCounter::GetRegistry()) {
   ZarvPektra::RegisterMo(this, kId);
}

MoProfilerRegistry::~MoProfilerRegistry() = default;

std::string MoProfilerRegistry::NextId(const char *kind) {
   std::string id = Brask::FormatToString("%1%2%3", "internal-profiler-query-", kind, _queryCounter);
   ++_queryCounter;
   return id;
}

void MoProfilerRegistry::GetQueries(Ref<Pektra::DataArray<Pektra::MoRef>> &result) {
   ZarvMoMutexedHold hold(*this);
   Ref<Pektra::DataArray<Pektra::MoRef>> refs(new Pektra::DataArray<Pektra::MoRef>());
   for (MoProfilerQuery *query : _queries) {
      refs->Append(query->GetMoRef());
   }
   result = refs;
}

void MoProfilerRegistry::EnumeratePath(const std::string &path, Ref<Pektra::Array<std::string>> &result) {
   ZarvMoMutexedHold hold(*this);
   std::vector<std::string> names;
   _counters->EnumeratePath(path, names);
   result = new Pektra::Array<std::string>(std::move(names));
}

void MoProfilerRegistry::CreateNamesQuery(Pektra::Array<std::string> *names, Ref<Pektra::MoRef> &result) {
   ZarvMoMutexedHold hold(*this);
   std::vector<std::string> list;
   if (names != nullptr) {
      list = names->GetValues();
   }
   Ref<Brask::PerfCounter::Query> source;
   _counters->CreateNamesQuery(list, source);
   Ref<Zarv::Profiler::Query::NamesInfo> info(new Zarv::Profiler::Query::NamesInfo());
   info->names = new Pektra::Array<std::string>(list);
   std::string id = NextId("names");
   Ref<MoProfilerQuery> query(new MoProfilerQuery(_logger.GetPtr(), id, this, source.GetPtr(), info.GetPtr()));
   _queries.push_back(query.GetPtr());
   LogIfEnabled(_logger, kLogVerbose, "CreateNamesQuery created query '%1' with %2 names", id, list.size());
   result = query->GetMoRef();
}

void MoProfilerRegistry::CreateRegexQuery(const std::string &regex, bool caseSensitive, Ref<Pektra::MoRef> &result) {
   ZarvMoMutexedHold hold(*this);
   Ref<Brask::PerfCounter::Query> source;
   _counters->CreateRegexQuery(regex, caseSensitive, source);
   Ref<Zarv::Profiler::Query::RegexInfo> info(new Zarv::Profiler::Query::RegexInfo());
   info->regex = regex;
   info->caseSensitive = caseSensitive;
   std::string id = NextId("regex");
   Ref<MoProfilerQuery> query(new MoProfilerQuery(_logger.GetPtr(), id, this, source.GetPtr(), info.GetPtr()));
   _queries.push_back(query.GetPtr());
   LogIfEnabled(_logger, kLogVerbose, "CreateRegexQuery created query '%1' with regex='%2' caseSensitive='%3'", id,
                regex, caseSensitive);
   result = query->GetMoRef();
}

void MoProfilerRegistry::ClearAll() { Brask::PerfCounter::GetPublishedAccumulatorMap()->ClearAll(); }

void MoProfilerRegistry::RemoveQuery(MoProfilerQuery *query) {
   ZarvMoMutexedHold hold(*this);
   auto found = std::find(_queries.begin(), _queries.end(), query);
   if (found != _queries.end()) {
      _queries.erase(found);
   }
}

// ---- MoProfilerQuery

MoProfilerQuery::MoProfilerQuery(Brask::Service::Logger *logger, const std::string &id, MoProfilerRegistry *registry,
                                 Brask::PerfCounter::Query *source, Zarv::Profiler::Query::Info *info)
    : ZarvMoMutexed(id, 3), _logger(logger), _registry(registry), _source(source), _info(info) {
   ZarvPektra::RegisterMo(this, id);
}

MoProfilerQuery::~MoProfilerQuery() = default;

void MoProfilerQuery::GetInfo(Ref<Zarv::Profiler::Query::Info> &result) {
   ZarvMoMutexedHold hold(*this);
   result = _info;
}

void MoProfilerQuery::Execute(Ref<Pektra::DataArray<Zarv::Profiler::QueryResult>> &result) {
   ZarvMoMutexedHold hold(*this);
   Brask::PerfCounter::QueryResults selected;
   _source->Execute(selected);
   LogIfEnabled(_logger, kLogVerbose, "Executed query with %1 results", selected.size());
   Ref<Pektra::DataArray<Zarv::Profiler::QueryResult>> out(new Pektra::DataArray<Zarv::Profiler::QueryResult>());
   for (const auto &entry : selected) {
      const Brask::PerfCounter::QueryResult *counter = entry.second.GetPtr();
      Ref<Zarv::Profiler::Metadata> metadata(new Zarv::Profiler::Metadata());
      metadata->name = entry.first;
      metadata->type = Zarv::Profiler::CounterType::counter64;
      if (counter != nullptr && counter->metadata) {
         const Brask::PerfCounter::Metadata &descriptor = *counter->metadata;
         metadata->name = descriptor.name;
         if (descriptor.type == Brask::PerfCounter::gauge64) {
            metadata->type = Zarv::Profiler::CounterType::gauge64;
         }
         if (descriptor.minValue.valid) {
            metadata->minValue = Pektra::Optional<int64_t>(descriptor.minValue.value);
         }
         if (descriptor.maxValue.valid) {
            metadata->maxValue = Pektra::Optional<int64_t>(descriptor.maxValue.value);
         }
      }
      Ref<Zarv::Profiler::QueryResult> item(new Zarv::Profiler::QueryResult());
      item->metadata = metadata;
      if (counter != nullptr && counter->value.valid) {
         item->value = Pektra::Optional<int64_t>(counter->value.value);
      }
      out->Append(item.GetPtr());
   }
   result = out;
}

void MoProfilerQuery::Destroy() {
   // The registration may hold the last reference: keep the object until the locks are released.
   Ref<MoProfilerQuery> self(this);
   ZarvMoMutexedHold hold(*this);
   LogIfEnabled(_logger, kLogVerbose, "Destroy query");
   _registry->RemoveQuery(this);
   ZarvPektra::UnregisterMo(this);
}

// ---- MoProfiler

MoProfiler::MoProfiler(const std::string &id, Brask::Service::Logger *logger)
    : ZarvMoMutexed(id, 1), _registry(new MoProfilerRegistry(logger)) {}

// The registration holds the registry: left registered, it would outlive the profiler, and the next
// profiler of the process could not register its own.
MoProfiler::~MoProfiler() { ZarvPektra::UnregisterMo(_registry.GetPtr()); }

void MoProfiler::GetStats(Brask::PerfCounter::LwStatsBuilder &builder) {
   builder.PushName("MoRegistryStats");
   ZarvPektra::CollectManagedObjectStats(builder);
   builder.PopName();

   builder.PushName("SessionStats");
   Brask::Service::App *app = Brask::Service::GetApp();
   Brask::SessionPool *sessions = app != nullptr ? app->GetSessionPool() : nullptr;
   if (sessions != nullptr) {
      sessions->CollectStats(builder);
   }
   builder.PopName();

   if (ZarvConfig::GetBool(false, "debug.heapWalkEnabled")) {
      builder.PushName("SystemStats/Heap");
      WalkHeap(builder);
      builder.PopName();
   }

   builder.PushName("SystemStats");
   if (Brask::System::ThreadPool *pool = Brask::System::ThreadPool::GetCurrent()) {
      pool->CollectStats(builder);
   }
   ZarvLroList::ReportStats(builder);
   Brask::Http::GetDefaultHttpConnectionPool()->CollectStats(builder);
   builder.PopName();
}

void MoProfiler::GetPerfCounterRegistry(Ref<Pektra::MoRef> &result) { result = _registry->_GetMoRef(); }

void MoProfiler::GetObjectScores(std::string &result) {
   Brask::PerfCounter::LwStatsBuilderImpl builder;
   GetStats(builder);
   result = PrintedStats(builder);
}

void MoProfiler::GetHeapInformation(std::string &result) {
   Brask::PerfCounter::LwStatsBuilderImpl builder;
   WalkHeap(builder);
   result = PrintedStats(builder);
}
