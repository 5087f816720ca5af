/*
 * Collects performance samples of the host and its VMs in one timed poll and hands them to
 * callbacks. Subscriptions and one-off queries are only stored under _statsLock by their callers;
 * Poll takes them out, releases the lock and lets RunQueries turn them into batched queries, with
 * a map from managed object id to the handler of each answer. The host's answer is handled before
 * the VMs', because a VM's quick stats count only if they carry the time stamp of a new host
 * sample. Whatever cannot be served is answered with an error, and a connected poll then arms the
 * next one.
 */
#include "zarv/vask/ravik/inventory/hal/statsProviderImpl.h"

#include <algorithm>
#include <set>
#include <utility>

#include "lib/misc/featureState.h"
#include "lib/misc/verify.h"
#include "tamsk/lib/brask/main/logIfEnabled.h"
#include "tamsk/lib/brask/main/logger.h"
#include "tamsk/lib/brask/main/panic.h"
#include "tamsk/lib/brask/system/clock.h"
#include "zarv/common/zarvStatsUtil.h"
#include "zarv/common/agentUtil.h"
#include "zarv/vask/ravik/inventory/hal/halCnx.h"
#include "zarv/vask/ravik/inventory/hostStateChange.h"
#include "zarv/vask/ravik/inventory/inventoryManager.h"

using Brask::Ref;
using Brask::Service::kLogError;
using Brask::Service::kLogVerbose;
using Brask::Service::kLogWarning;
using Brask::Service::Log;
using Tamsk::PerformanceManager;

namespace Vask {

namespace {

constexpr int32_t kHostUptimeCounter = 262144;
constexpr int32_t kHostCpuLoadCounter = 5;
constexpr int32_t kHostMemLoadCounter = 65611;
constexpr int32_t kVmHeartbeatCounter = 262145;
// The same number as the host's uptime counter. The two do not clash, because host and VM answers
// are read by separate methods.
constexpr int32_t kVmUptimeCounter = 262144;
// 20 seconds, the period used while the refresh rate is still -1.
constexpr int64_t kDefaultPollPeriodMicros = 20000000;

Brask::Service::Logger *HalLogger() {
   static Brask::Service::Logger *logger = Vask::GetLogger("Hal").Detach();
   return logger;
}

bool RemotePlacement() { return FEATURE_ENABLED(FEATURE_REMOTE_PLACEMENT); }

// Monotonic time, so a change of the wall clock does not move the polls. It is comparable with
// _lastPollTime, but not with the time stamps of samples.
int64_t NowMicros() { return Brask::System::GetClock().MonotonicMicros(); }

void AppendMetric(Pektra::DataArray<PerformanceManager::MetricId> *list, int32_t counterId) {
   Ref<PerformanceManager::MetricId> id(new PerformanceManager::MetricId());
   id->counterId = counterId;
   list->Append(id.GetPtr());
}

// Compares for the exact type and accepts a null reference, which matches nothing.
bool IsOfType(const Pektra::MoRef *ref, const Pektra::Type *type) {
   return ref != nullptr && ref->GetObjectType() == type;
}

// The time stamp of the sample in microseconds; -1 without one.
int64_t SampleMicros(const PerformanceManager::SampleInfo *sample) {
   return sample == nullptr ? -1 : sample->timestamp.ToMicros();
}

// Null when the metric has no samples, which both quick-stats handlers check before they use it.
// The last entry belongs with the last value of each series, which those handlers read with
// back().
PerformanceManager::SampleInfo *LastSample(PerformanceManager::EntityMetric *metric) {
   if (!metric->sampleInfo || metric->sampleInfo->GetLength() == 0) {
      return nullptr;
   }
   return metric->sampleInfo->Get(metric->sampleInfo->GetLength() - 1);
}

}  // namespace

StatsProviderImpl::StatsProviderImpl()
    : _hostQuickStatsMetrics(new MetricIds()),
      _vmQuickStatsMetrics(new MetricIds()),
      _statsLock(new ZarvMutex("StatsProviderImpl::Stats", 1)) {
   // These lists are what the agent would like to have. GetQuickStatsMetrics later cuts them down
   // to what the host really offers.
   AppendMetric(_hostQuickStatsMetrics.GetPtr(), kHostUptimeCounter);
   if (RemotePlacement()) {
      AppendMetric(_hostQuickStatsMetrics.GetPtr(), kHostCpuLoadCounter);
      AppendMetric(_hostQuickStatsMetrics.GetPtr(), kHostMemLoadCounter);
   }
   AppendMetric(_vmQuickStatsMetrics.GetPtr(), kVmHeartbeatCounter);
   AppendMetric(_vmQuickStatsMetrics.GetPtr(), kVmUptimeCounter);
}

StatsProviderImpl::~StatsProviderImpl() {
   _pendingQueries.clear();
   _quickStatsSubscriptions.clear();
   if (_pollCallback) {
      // The target points at this object.
      _pollCallback->Cancel();
      _pollCallback = nullptr;
   }
}

// The callback object is made on the first connection and kept over later ones. Queries stored
// before that wait in the list, since ScheduleNextPoll arms nothing without it, and the call at
// the end here picks them up.
void StatsProviderImpl::OnConnect() {
   ZarvMutexHold hold(_statsLock.GetPtr());
   if (!_pollCallback) {
      _pollCallback = new ZarvScheduledSingleCallback([this] { Poll(); });
   }
   _connected = true;
   ScheduleNextPoll();
}

// Nobody is told here. If anything is waiting, a poll is still armed, and that poll finds
// _connected false and fails the waiting requests and subscriptions.
void StatsProviderImpl::OnDisconnect() {
   ZarvMutexHold hold(_statsLock.GetPtr());
   _connected = false;
   ScheduleNextPoll();
}

// A second subscription for the same VM returns false and leaves the first callback in place. The
// handler keeps a pointer to this object, so it must not outlive it.
bool StatsProviderImpl::SubscribeForQuickStats(const std::string &vmId, const QuickStatsCallback &callback) {
   MetricHandler handler = [this, vmId, callback](PerformanceManager::EntityMetricBase *metric,
                                                  Brask::Exception *error) {
      ProcessVmQuickStats(vmId, callback, metric, error);
   };
   ZarvMutexHold hold(_statsLock.GetPtr());
   bool inserted = _quickStatsSubscriptions.emplace(vmId, std::move(handler)).second;
   ScheduleNextPoll();
   return inserted;
}

// A running poll works on its own copy of the subscriptions, so the callback can still be called
// by that poll after this returns.
void StatsProviderImpl::UnsubscribeForQuickStats(const std::string &vmId) {
   ZarvMutexHold hold(_statsLock.GetPtr());
   _quickStatsSubscriptions.erase(vmId);
}

// Only stores the request; the answer comes later from Poll, through the callback. The callback
// therefore must not rely on anything that lives only as long as this call.
void StatsProviderImpl::QueryStats(const std::string &vmId, const Brask::DateTime &startTime,
                                   const Brask::DateTime &endTime, const Pektra::Optional<int32_t> &maxSample,
                                   MetricIds *metricIds, const QueryCallback &callback) {
   Ref<StatsQuerySpec> spec(new StatsQuerySpec());
   spec->entityId = vmId;
   spec->startTime = startTime;
   spec->endTime = endTime;
   spec->maxSample = maxSample;
   spec->metricIds = metricIds;
   spec->callback = callback;
   ZarvMutexHold hold(_statsLock.GetPtr());
   _pendingQueries.push_back(spec);
   ScheduleNextPoll();
}

bool StatsProviderImpl::IsPollArmed() {
   ZarvMutexHold hold(_statsLock.GetPtr());
   return _pollCallback && _pollCallback->IsArmed();
}

bool StatsProviderImpl::IsPollRunning() {
   ZarvMutexHold hold(_statsLock.GetPtr());
   return _pollCallback && _pollCallback->IsRunning();
}

// The callers hold _statsLock, which guards the two collections, _lastPollTime and _pollCallback.
// With remote placement the poll goes on without any listener, because the host's load still has
// to be reported.
void StatsProviderImpl::ScheduleNextPoll() {
   if (!RemotePlacement() && _quickStatsSubscriptions.empty() && _pendingQueries.empty()) {
      LogIfEnabled(HalLogger(), kLogVerbose, "No stats listeners! Nothing to do!");
      return;
   }
   try {
      // RunQueries writes the rate without holding _statsLock, so it is read once here and the
      // period is worked out from that one value.
      int32_t refreshRate = _refreshRate.load();
      // The rate is in seconds and is widened before the multiplication; in 32 bits, any rate
      // above 2147 seconds would overflow.
      int64_t period = refreshRate == -1 ? kDefaultPollPeriodMicros : int64_t{refreshRate} * 1000000;
      // One period after the last poll, and never more than one period from now. The due time is
      // handed over as it is: a delay made from it would count again from a later read of the
      // clock and put the poll off by the time between the two reads.
      const int64_t now = NowMicros();
      int64_t due = now + period;
      if (_lastPollTime != -1) {
         // With a period of 20 s, a last poll at 100 s and a call at 105 s, the poll stays due at
         // 120 s instead of moving to 125 s. A stream of new subscriptions therefore cannot keep
         // pushing it back.
         due = std::min(_lastPollTime + period, due);
      }
      if (!_pollCallback) {
         return;
      }
      _pollCallback->ScheduleAt(due);
   } catch (const Brask::Exception &e) {
      Log(HalLogger(), kLogError, "Fatal error, unable to schedule next poll. Exception: %1", e.GetMessage());
      NOT_REACHED();
   }
}

// Works in three steps: take the work under the lock, run it without the lock, then lock again to
// arm the next poll. Host calls and callbacks happen in the middle step, so a slow host does not
// block subscribers, and a callback can take the lock itself by subscribing or querying.
void StatsProviderImpl::Poll() {
   Requests requests;
   Subscriptions subscriptions;
   bool connected;
   {
      ZarvMutexHold hold(_statsLock.GetPtr());
      // Requests are answered once and so are moved out, while subscriptions are copied below and
      // stay for the next poll.
      requests.swap(_pendingQueries);
      connected = _connected;
      if (!connected) {
         // Subscribers subscribe again once the connection is back.
         subscriptions.swap(_quickStatsSubscriptions);
      } else {
         subscriptions = _quickStatsSubscriptions;
         // Taken before the queries run, so the period counts from the start of a poll and the
         // time the host needs to answer is not added to it.
         _lastPollTime = NowMicros();
      }
   }
   // Returns without arming another poll. OnConnect starts the polling again, and a request made
   // in the meantime arms one that ends here too.
   if (!connected) {
      NotConnectedException error;
      NotifyFailure(requests, subscriptions, error);
      return;
   }
   try {
      RunQueries(subscriptions, requests);
      // RunQueries removes each entry it has built a query for, so what is left belongs to VMs
      // without a known managed object. Such a subscription is only removed from the copy's point
      // of view: it stays registered and hears the same error on each poll until the VM is found
      // or it is unsubscribed.
      if (!requests.empty() || !subscriptions.empty()) {
         EntityNotFoundException error;
         NotifyFailure(requests, subscriptions, error);
      }
   } catch (const Pektra::MethodFault::Exception &fault) {
      Log(HalLogger(), kLogError, "Failed to query host. Fault: %1", fault.GetMessage());
      // The fault is caught as const, while the handlers take a pointer to a changeable exception,
      // so they get a clone. It lives until the end of this block, and a callback must not keep
      // the pointer.
      std::unique_ptr<Brask::Exception> copy(fault.Clone());
      NotifyFailure(requests, subscriptions, *copy);
   } catch (const Brask::Exception &e) {
      Log(HalLogger(), kLogError, "Failed to query host. Exception: %1", e.GetMessage());
      std::unique_ptr<Brask::Exception> copy(e.Clone());
      NotifyFailure(requests, subscriptions, *copy);
   }
   ZarvMutexHold hold(_statsLock.GetPtr());
   ScheduleNextPoll();
}

void StatsProviderImpl::NotifyFailure(const Requests &requests, const Subscriptions &handlers,
                                      Brask::Exception &error) {
   for (const Ref<StatsQuerySpec> &request : requests) {
      request->callback(request->entityId, nullptr, &error);
   }
   for (const auto &handler : handlers) {
      handler.second(nullptr, &error);
   }
}

// The connection can go away after Poll has read _connected, so a missing manager is an ordinary
// case here and becomes a NotConnectedException.
Ref<PerformanceManager> StatsProviderImpl::GetPerfManager() {
   Ref<PerformanceManager> manager = HalCnx::GetPerfManager();
   if (!manager) {
      throw NotConnectedException();
   }
   return manager;
}

Ref<Pektra::MoRef> StatsProviderImpl::GetHostMoRef() {
   Ref<Tamsk::HostSystem> host = HalCnx::GetHost();
   if (!host) {
      throw NotConnectedException();
   }
   return Ref<Pektra::MoRef>(host->_GetMoRef());
}

// Callers know a VM by its inventory id, while the host answers with managed object ids, so every
// query passes through this mapping. False means the VM is not in the local inventory, or there is
// no inventory yet; out is then left alone.
bool StatsProviderImpl::GetVmMoRef(const std::string &vmId, Ref<Pektra::MoRef> &out) {
   Ref<Inventory::InventoryManagerImpl> inventory = Inventory::InventoryManagerImpl::GetInstance();
   Ref<Inventory::Vm> vm;
   if (!inventory || !inventory->GetLocalVm(vmId, vm)) {
      Log(HalLogger(), kLogWarning, "MoRef is not found for %1", vmId);
      return false;
   }
   Pektra::MoRef::Get(out, Pektra::GetManagedType<Tamsk::VirtualMachine>(), vm->moId);
   return true;
}

// Asks the host until a positive rate is known and then keeps it for the life of this object. If
// the summary has no rate, the old value comes back, which may not be positive; RunQueries checks
// for that.
int32_t StatsProviderImpl::GetRefreshRate() {
   if (_refreshRate.load() > 0) {
      return _refreshRate.load();
   }
   try {
      Ref<PerformanceManager::ProviderSummary> summary;
      GetPerfManager()->QueryPerfProviderSummary(GetHostMoRef().GetPtr(), summary);
      if (summary && summary->refreshRate.isSet) {
         _refreshRate = summary->refreshRate.value;
      }
   } catch (const Brask::Exception &e) {
      Log(HalLogger(), kLogError, "Failed to get performance provider summary, %1", e.GetMessage());
      throw;
   }
   return _refreshRate.load();
}

void StatsProviderImpl::QueryAvailableMetrics(Pektra::MoRef *entity, Ref<MetricIds> &out) {
   out = nullptr;
   try {
      int32_t refreshRate = GetRefreshRate();
      GetPerfManager()->QueryAvailablePerfMetric(entity, Pektra::Optional<Brask::DateTime>(),
                                                 Pektra::Optional<Brask::DateTime>(),
                                                 Pektra::Optional<int32_t>(refreshRate), out);
   } catch (const Brask::Exception &e) {
      Log(HalLogger(), kLogError, "Failed to query available metrics for %1, %2", entity->GetId(), e.GetMessage());
      throw;
   }
}

// Narrows the wanted counters to those available, once for hosts and once for VMs. The answer for
// the first VM asked thus settles the list for all VMs. The returned list belongs to this object
// and is shared by the specs that use it.
StatsProviderImpl::MetricIds *StatsProviderImpl::GetQuickStatsMetrics(Pektra::MoRef *entity) {
   bool host = IsOfType(entity, Pektra::GetManagedType<Tamsk::HostSystem>());
   if (!host && !IsOfType(entity, Pektra::GetManagedType<Tamsk::VirtualMachine>())) {
      NOT_REACHED();
   }
   bool &checked = host ? _hostMetricsChecked : _vmMetricsChecked;
   MetricIds *configured = host ? _hostQuickStatsMetrics.GetPtr() : _vmQuickStatsMetrics.GetPtr();
   if (checked) {
      return configured;
   }
   Ref<MetricIds> available;
   QueryAvailableMetrics(entity, available);
   if (!available || available->GetLength() == 0) {
      Log(HalLogger(), kLogError, "Failed to get available metrics for entity %1", entity->GetId());
      throw Brask::InternalErrorException("Failed to get available metrics");
   }
   // Counter and instance must both match. If the host offers 262144 and 5 but not 65611, the host
   // list shrinks from three entries to two.
   std::set<std::pair<int32_t, std::string>> present;
   for (uint32_t i = 0; i < available->GetLength(); ++i) {
      PerformanceManager::MetricId *id = available->Get(i);
      present.emplace(id->counterId, id->instance);
   }
   Ref<MetricIds> kept(new MetricIds());
   for (uint32_t i = 0; i < configured->GetLength(); ++i) {
      PerformanceManager::MetricId *id = configured->Get(i);
      if (present.count({id->counterId, id->instance}) != 0) {
         LogIfEnabled(HalLogger(), kLogVerbose, "Quick stat metric %1, %2 is available", id->counterId, id->instance);
         kept->Append(id);
      }
   }
   // The list is refilled in place, through a second list that keeps the ids referenced while the
   // first is emptied.
   configured->Clear();
   for (uint32_t i = 0; i < kept->GetLength(); ++i) {
      configured->Append(kept->Get(i));
   }
   // Set only after the list has been filtered. A failure above throws first, so the next poll
   // asks again.
   checked = true;
   return configured;
}

void StatsProviderImpl::GenerateQuickStatsQuerySpec(Pektra::MoRef *entity, Ref<PerformanceManager::QuerySpec> &out) {
   out = new PerformanceManager::QuerySpec();
   out->entity = entity;
   out->metricId = GetQuickStatsMetrics(entity);
   out->maxSample = 1;
   out->format = std::string("normal");
}

void StatsProviderImpl::GenerateCsvQuerySpec(StatsQuerySpec *request, Pektra::MoRef *vm, int32_t interval,
                                             Ref<PerformanceManager::QuerySpec> &out) {
   out = new PerformanceManager::QuerySpec();
   out->entity = vm;
   out->startTime = request->startTime;
   out->endTime = request->endTime;
   if (request->maxSample.isSet) {
      out->maxSample = request->maxSample.value;
   }
   out->metricId = request->metricIds;
   out->intervalId = interval;
   out->format = std::string("csv");
}

// Returns the failure instead of throwing it, so that RunQueries can pass it to the handlers of
// this batch and go on with the next. The caller owns the returned clone; null means success.
Brask::Exception *StatsProviderImpl::ExecuteQuery(QuerySpecs *specs,
                                                  Ref<Pektra::DataArray<PerformanceManager::EntityMetricBase>> &out) {
   try {
      GetPerfManager()->QueryPerf(specs, out);
      return nullptr;
   } catch (const Pektra::MethodFault::Exception &fault) {
      Log(HalLogger(), kLogError, "Failed to query stats. Fault: %1", fault.GetMessage());
      return fault.Clone();
   } catch (const Brask::Exception &e) {
      Log(HalLogger(), kLogError, "Failed to query stats. Exception: %1", e.GetMessage());
      return e.Clone();
   }
}

// The host is queried even without subscriptions, since its sample is the reference for the VMs
// and carries the load. Subscriptions that get a query are erased from the caller's copy; the
// others stay there for Poll to fail.
void StatsProviderImpl::GenerateQuickStatsQuery(Subscriptions &subscriptions, QuerySpecs *specs, Handlers &handlers,
                                                int32_t refreshRate) {
   Ref<Pektra::MoRef> host = GetHostMoRef();
   Ref<PerformanceManager::QuerySpec> spec;
   GenerateQuickStatsQuerySpec(host.GetPtr(), spec);
   spec->intervalId = refreshRate;
   specs->Append(spec.GetPtr());
   handlers[host->GetId()] = [this](PerformanceManager::EntityMetricBase *metric, Brask::Exception *error) {
      ProcessHostQuickStats(metric, error);
   };
   for (auto it = subscriptions.begin(); it != subscriptions.end();) {
      Ref<Pektra::MoRef> vm;
      if (!GetVmMoRef(it->first, vm)) {
         ++it;
         continue;
      }
      handlers.emplace(vm->GetId(), it->second);
      GenerateQuickStatsQuerySpec(vm.GetPtr(), spec);
      spec->intervalId = refreshRate;
      specs->Append(spec.GetPtr());
      it = subscriptions.erase(it);
   }
}

void StatsProviderImpl::GenerateStatsQuery(Requests &requests, QuerySpecs *specs, Handlers &handlers,
                                           int32_t refreshRate) {
   for (auto it = requests.begin(); it != requests.end();) {
      Ref<Pektra::MoRef> vm;
      // The map holds one handler per object id, so a VM with a quick-stats query in this batch
      // also has to wait with its CSV request.
      if (!GetVmMoRef((*it)->entityId, vm) || handlers.count(vm->GetId()) != 0) {
         // A second request for the same VM waits for the next pass.
         ++it;
         continue;
      }
      Ref<StatsQuerySpec> request = *it;
      handlers.emplace(vm->GetId(),
                       [this, request](PerformanceManager::EntityMetricBase *metric, Brask::Exception *error) {
                          ConvertCsvResult(request.GetPtr(), metric, error);
                       });
      Ref<PerformanceManager::QuerySpec> spec;
      GenerateCsvQuerySpec(request.GetPtr(), vm.GetPtr(), refreshRate, spec);
      specs->Append(spec.GetPtr());
      it = requests.erase(it);
   }
}

// Take a subscription for A, two requests for A and one for B. The first pass asks for the host,
// A's quick stats and B's request; the second and third take A's requests one by one; the fourth
// finds nothing to ask and ends the loop. Each pass with a query after the first removes at least
// one request, so the loop comes to an end.
void StatsProviderImpl::RunQueries(Subscriptions &subscriptions, Requests &requests) {
   Ref<QuerySpecs> specs(new QuerySpecs());
   _newHostSample = false;
   Handlers handlers;
   int32_t refreshRate = GetRefreshRate();
   _refreshRate.store(refreshRate);
   if (refreshRate < 1) {
      throw Brask::InternalErrorException("Failed to get host stats refresh rate");
   }
   GenerateQuickStatsQuery(subscriptions, specs.GetPtr(), handlers, refreshRate);
   for (;;) {
      GenerateStatsQuery(requests, specs.GetPtr(), handlers, refreshRate);
      if (specs->GetLength() == 0) {
         // A host sample counts as new for one run only; the quick-stats handlers have all been
         // called in the first pass.
         _newHostSample = false;
         return;
      }
      Ref<Pektra::DataArray<PerformanceManager::EntityMetricBase>> result;
      std::unique_ptr<Brask::Exception> error(ExecuteQuery(specs.GetPtr(), result));
      if (result && result->GetLength() > 0) {
         // The host first: the VMs' samples are matched against its sample.
         std::vector<Ref<PerformanceManager::EntityMetricBase>> metrics;
         for (uint32_t i = 0; i < result->GetLength(); ++i) {
            metrics.emplace_back(result->Get(i));
         }
         for (size_t i = 0; i < metrics.size(); ++i) {
            if (metrics[i] && IsOfType(metrics[i]->entity.GetPtr(), Pektra::GetManagedType<Tamsk::HostSystem>())) {
               Ref<PerformanceManager::EntityMetricBase> hostMetric = metrics[i];
               metrics.erase(metrics.begin() + static_cast<std::ptrdiff_t>(i));
               metrics.insert(metrics.begin(), hostMetric);
               break;
            }
         }
         for (const Ref<PerformanceManager::EntityMetricBase> &metric : metrics) {
            std::string moId = metric && metric->entity ? metric->entity->GetId() : std::string();
            auto handler = handlers.find(moId);
            if (handler == handlers.end()) {
               Log(HalLogger(), kLogWarning, "Could not find metric handlers for %1", moId);
               continue;
            }
            // Taken out of the map before the call, so the handlers left after the loop are
            // exactly those without an answer, and no handler runs twice.
            MetricHandler call = std::move(handler->second);
            handlers.erase(handler);
            call(metric.GetPtr(), nullptr);
         }
      }
      // The query itself worked but some objects are missing from the result. Their handlers need
      // an error to go with the null metric.
      if (!error && !handlers.empty()) {
         error.reset(new Brask::NotFoundException("Object not found"));
         for (const auto &handler : handlers) {
            Log(HalLogger(), kLogError, "No metrics are returned for MoId %1", handler.first);
         }
      }
      for (const auto &handler : handlers) {
         handler.second(nullptr, error.get());
      }
      // Emptying the map lets the next pass accept requests for VMs that were in this one.
      handlers.clear();
      specs = new QuerySpecs();
   }
}

// Reports the host's load when remote placement is on, then decides whether the sample is new. The
// load is queued before the time check, so it goes out even with a sample seen before. On any
// early return _newHostSample stays false, and the VMs' quick stats of this poll are skipped.
void StatsProviderImpl::ProcessHostQuickStats(PerformanceManager::EntityMetricBase *base, Brask::Exception *error) {
   if (error != nullptr) {
      Log(HalLogger(), kLogError, "No host quick stats to process because of: %1", error->GetMessage());
      return;
   }
   auto *metric = dynamic_cast<PerformanceManager::EntityMetric *>(base);
   if (metric == nullptr) {
      Log(HalLogger(), kLogError, "Unexpected host metric type");
      return;
   }
   PerformanceManager::SampleInfo *sample = LastSample(metric);
   if (sample == nullptr || !IsOfType(metric->entity.GetPtr(), Pektra::GetManagedType<Tamsk::HostSystem>())) {
      Log(HalLogger(), kLogError, "No host quick stats to process because of entity type mismatch: %1 ",
          metric->entity ? metric->entity->GetObjectType()->GetName() : std::string());
      return;
   }
   if (metric->sampleInfo->GetLength() != 1) {
      Log(HalLogger(), kLogWarning, "Unexpected return result. Expected 1 sample, received %1",
          metric->sampleInfo->GetLength());
   }
   if (RemotePlacement()) {
      Ref<Notifications::HostStateChange> change(
         new Notifications::HostStateChange(Inventory::InventoryManagerImpl::GetLocalHostId()));
      for (uint32_t i = 0; metric->value && i < metric->value->GetLength(); ++i) {
         auto *series = dynamic_cast<PerformanceManager::IntSeries *>(metric->value->Get(i));
         if (series == nullptr) {
            Log(HalLogger(), kLogError, "Unexpected metric series type");
            continue;
         }
         if (!series->value || series->value->GetLength() == 0) {
            Log(HalLogger(), kLogWarning, "Unexpected metric series size (0)");
            continue;
         }
         int64_t v = series->value->GetValues().back();
         // A series without an id gets 0, which matches none of the counters used here.
         int32_t counter = series->id ? series->id->counterId : 0;
         if (counter == kHostCpuLoadCounter && v > 0) {
            change->cpuLoadMHz.SetValue(v);
         } else if (counter == kHostMemLoadCounter && v > 0) {
            // Divides by 1024, rounding down: 2097152 becomes 2048, and anything below 1024
            // becomes 0.
            change->memLoadMB.SetValue(v >> 10);
         } else if (v == -1) {
            // -1 stands for a sample without a value and is only a warning; 0 and lower numbers
            // are reported as invalid. A positive value of another counter, such as the uptime,
            // passes silently.
            Log(HalLogger(), kLogWarning, "Host CounterId %1 has no value", counter);
         } else if (v < 1) {
            Log(HalLogger(), kLogError, "Host CounterId %1 returns invalid value %2", counter, v);
         }
      }
      Inventory::InventoryManagerImpl::GetInstance()->QueueHostChange(change);
   }
   int64_t previous = SampleMicros(_lastHostSample.GetPtr());
   int64_t current = SampleMicros(sample);
   // The first sample is accepted whatever its time. After that only a strictly later one is, so
   // polling faster than the host refreshes does not deliver the same figures twice.
   if (_lastHostSample && current <= previous) {
      LogIfEnabled(HalLogger(), kLogVerbose,
                   "No host quick stats to process because of entity sample time mismatch: %1 vs %2", current,
                   previous);
      return;
   }
   _lastHostSample = sample;
   _newHostSample = true;
}

// The subscriber hears of errors and of complete new samples. A sample that is of the wrong type,
// has no entity or does not match the host's is only logged, without a callback.
void StatsProviderImpl::ProcessVmQuickStats(const std::string &vmId, const QuickStatsCallback &callback,
                                            PerformanceManager::EntityMetricBase *base, Brask::Exception *error) {
   if (error != nullptr) {
      callback(vmId, nullptr, error);
      return;
   }
   auto *metric = dynamic_cast<PerformanceManager::EntityMetric *>(base);
   if (metric == nullptr) {
      Log(HalLogger(), kLogError, "Unexpected metric type for %1", vmId);
      return;
   }
   if (!metric->entity) {
      Log(HalLogger(), kLogError, "Unknown VM managed object returned for %1", vmId);
      return;
   }
   PerformanceManager::SampleInfo *sample = LastSample(metric);
   // Equal time stamps ensure that the VM's figures belong to the same interval as the host's. The
   // first test also guarantees that _lastHostSample is set, which the interval below relies on.
   if (!_newHostSample || sample == nullptr || SampleMicros(sample) != SampleMicros(_lastHostSample.GetPtr())) {
      Log(HalLogger(), kLogWarning, "No new sample of quick stats for %1", vmId);
      return;
   }
   Ref<Inventory::VmQuickStats> vmStats(new Inventory::VmQuickStats(vmId));
   Ref<Inventory::QuickStats> stats(new Inventory::QuickStats());
   stats->vmStats = vmStats;
   stats->sampleInterval = _lastHostSample->interval;
   // Stays in place when the answer has no usable heartbeat, so a missing value is not mistaken
   // for a red one.
   vmStats->hbStatus = Inventory::VmQuickStats::kHbNone;
   for (uint32_t i = 0; metric->value && i < metric->value->GetLength(); ++i) {
      auto *series = dynamic_cast<PerformanceManager::IntSeries *>(metric->value->Get(i));
      if (series == nullptr) {
         Log(HalLogger(), kLogError, "Unexpected metric series type for %1", vmId);
         continue;
      }
      if (!series->value || series->value->GetLength() == 0) {
         Log(HalLogger(), kLogWarning, "Unexpected metric series size (0) for %1", vmId);
         continue;
      }
      int64_t v = series->value->GetValues().back();
      int32_t counter = series->id ? series->id->counterId : 0;
      // Unlike for the host's load, 0 is a valid value here: an uptime of 0 is stored, and a
      // heartbeat of 0 is red.
      if (v == -1) {
         Log(HalLogger(), kLogWarning, "VM CounterId %1 has no value", counter);
      } else if (v < -1) {
         Log(HalLogger(), kLogError, "VM CounterId %1 returns invalid value %2", counter, v);
      } else if (counter == kVmUptimeCounter) {
         vmStats->uptime = static_cast<int32_t>(v);
      } else if (counter == kVmHeartbeatCounter) {
         vmStats->hbValue = static_cast<int32_t>(v);
         // 19 and above is green, 11 to 18 yellow, and 0 to 10 red.
         vmStats->hbStatus = v > 18   ? Inventory::VmQuickStats::kHbGreen
                             : v < 11 ? Inventory::VmQuickStats::kHbRed
                                      : Inventory::VmQuickStats::kHbYellow;
      }
   }
   callback(vmId, stats.GetPtr(), nullptr);
}

// Each path calls the request's callback exactly once, with either a metric or an error. A null
// metric without an error fails the cast and ends as an unexpected type.
void StatsProviderImpl::ConvertCsvResult(StatsQuerySpec *request, PerformanceManager::EntityMetricBase *metric,
                                         Brask::Exception *error) {
   if (error != nullptr) {
      request->callback(request->entityId, nullptr, error);
      return;
   }
   if (auto *csv = dynamic_cast<PerformanceManager::EntityMetricCSV *>(metric)) {
      Ref<PerformanceManager::EntityMetric> normal;
      ZarvStatsUtil::ConvertCSVToNormal(csv, normal);
      if (normal) {
         request->callback(request->entityId, normal.GetPtr(), nullptr);
         return;
      }
      Log(HalLogger(), kLogError, "Unable to convert CSV metric to normal for %1", request->entityId);
      // Lives on the stack, so the callback may use the error only during the call.
      Brask::InternalErrorException bad("Bad CSV metric");
      request->callback(request->entityId, nullptr, &bad);
      return;
   }
   Log(HalLogger(), kLogError, "Unexpected metric type for %1", request->entityId);
   Brask::InternalErrorException unexpected("Unexpected metric type");
   request->callback(request->entityId, nullptr, &unexpected);
}

}  // namespace Vask
