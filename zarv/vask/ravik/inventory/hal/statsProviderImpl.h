#pragma once

// The statistics provider over the performance manager of the local host-management service. All
// work is one periodic poll, armed while the provider is connected and somebody waits for data (or
// the host's load feeds the inventory); the service's refresh rate sets its period.

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <string>

#include "tamsk/lib/brask/main/object.h"
#include "tamsk/lib/brask/main/ref.h"
#include "tamsk/tamskTypes.h"
#include "zarv/common/zarvMutex.h"
#include "zarv/common/zarvScheduledSingleCallback.h"
#include "zarv/vask/ravik/inventory/statsProvider.h"

namespace Vask {

class StatsProviderImpl : public Inventory::StatsProvider, public Brask::ObjectImpl {
public:
   using MetricIds = Pektra::DataArray<Tamsk::PerformanceManager::MetricId>;
   // Exactly one of the two pointers is non-null.
   using MetricHandler = std::function<void(Tamsk::PerformanceManager::EntityMetricBase *, Brask::Exception *)>;

   class StatsQuerySpec : public Brask::ObjectImpl {
   public:
      std::string entityId;
      Brask::DateTime startTime;
      Brask::DateTime endTime;
      Pektra::Optional<int32_t> maxSample;
      Brask::Ref<MetricIds> metricIds;
      QueryCallback callback;
   };

   StatsProviderImpl();
   ~StatsProviderImpl() override;

   void OnConnect();
   void OnDisconnect();

   bool SubscribeForQuickStats(const std::string &vmId, const QuickStatsCallback &callback) override;
   void UnsubscribeForQuickStats(const std::string &vmId) override;
   void QueryStats(const std::string &vmId, const Brask::DateTime &startTime, const Brask::DateTime &endTime,
                   const Pektra::Optional<int32_t> &maxSample, MetricIds *metricIds,
                   const QueryCallback &callback) override;

   // The timer's target.
   void Poll();

   // For tests: whether the poll timer is armed or running, and the counters asked for each kind
   // of entity.
   bool IsPollArmed();
   bool IsPollRunning();
   Brask::Ref<MetricIds> GetHostMetrics() const { return _hostQuickStatsMetrics; }
   Brask::Ref<MetricIds> GetVmMetrics() const { return _vmQuickStatsMetrics; }

private:
   using Subscriptions = std::map<std::string, MetricHandler>;
   using Requests = std::list<Brask::Ref<StatsQuerySpec>>;
   using Handlers = std::map<std::string, MetricHandler>;
   using QuerySpecs = Pektra::DataArray<Tamsk::PerformanceManager::QuerySpec>;

   // The caller holds the stats lock.
   void ScheduleNextPoll();
   void RunQueries(Subscriptions &subscriptions, Requests &requests);
   void GenerateQuickStatsQuery(Subscriptions &subscriptions, QuerySpecs *specs, Handlers &handlers,
                                int32_t refreshRate);
   void GenerateStatsQuery(Requests &requests, QuerySpecs *specs, Handlers &handlers, int32_t refreshRate);

   Brask::Ref<Tamsk::PerformanceManager> GetPerfManager();
   Brask::Ref<Pektra::MoRef> GetHostMoRef();
   bool GetVmMoRef(const std::string &vmId, Brask::Ref<Pektra::MoRef> &out);
   int32_t GetRefreshRate();
   void QueryAvailableMetrics(Pektra::MoRef *entity, Brask::Ref<MetricIds> &out);
   MetricIds *GetQuickStatsMetrics(Pektra::MoRef *entity);
   void GenerateQuickStatsQuerySpec(Pektra::MoRef *entity, Brask::Ref<Tamsk::PerformanceManager::QuerySpec> &out);
   void GenerateCsvQuerySpec(StatsQuerySpec *request, Pektra::MoRef *vm, int32_t interval,
                             Brask::Ref<Tamsk::PerformanceManager::QuerySpec> &out);
   // Null on success; otherwise a copy of what the call threw.
   Brask::Exception *ExecuteQuery(QuerySpecs *specs,
                                  Brask::Ref<Pektra::DataArray<Tamsk::PerformanceManager::EntityMetricBase>> &out);
   static void NotifyFailure(const Requests &requests, const Subscriptions &handlers, Brask::Exception &error);

   void ProcessHostQuickStats(Tamsk::PerformanceManager::EntityMetricBase *metric, Brask::Exception *error);
   void ProcessVmQuickStats(const std::string &vmId, const QuickStatsCallback &callback,
                            Tamsk::PerformanceManager::EntityMetricBase *metric, Brask::Exception *error);
   void ConvertCsvResult(StatsQuerySpec *request, Tamsk::PerformanceManager::EntityMetricBase *metric,
                         Brask::Exception *error);

   Brask::Ref<MetricIds> _hostQuickStatsMetrics;
   Brask::Ref<MetricIds> _vmQuickStatsMetrics;
   // Written only by the poll, obtained once and kept across reconnects; the scheduling reads it
   // on other threads.
   std::atomic<int32_t> _refreshRate{-1};
   int64_t _lastPollTime = -1;  // monotonic microseconds; guarded
   bool _hostMetricsChecked = false;
   bool _vmMetricsChecked = false;
   bool _newHostSample = false;
   Brask::Ref<Tamsk::PerformanceManager::SampleInfo> _lastHostSample;
   Brask::Ref<ZarvMutex> _statsLock;
   // Guarded by the stats lock.
   Brask::Ref<ZarvScheduledSingleCallback> _pollCallback;
   Subscriptions _quickStatsSubscriptions;
   Requests _pendingQueries;
   bool _connected = false;
};

}  // namespace Vask
