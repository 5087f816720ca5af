#pragma once

// The property collector of one session: its filters, its pending wait-for-updates requests, the
// continuation tokens of its paged retrievals and the numbers of the update sets it computes; the
// filters, which the journals of the objects they watch notify; the wait requests; and the root
// collector object through which every session reaches its own collector.
//
// One mutex per collector guards the collector and all of its filters. A journal's lock is always
// taken before it, and the collector never calls a journal or an update checker while holding it.

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "pektlQuery/pektlQueryTypes.h"
#include "tamsk/lib/brask/main/config.h"
#include "tamsk/lib/brask/main/lwAccumulator.h"
#include "tamsk/lib/brask/main/object.h"
#include "tamsk/lib/brask/main/ref.h"
#include "tamsk/lib/brask/main/session.h"
#include "tamsk/lib/brask/system/lockable.h"
#include "tamsk/lib/brask/system/scheduledItem.h"
#include "tamsk/lib/brask/system/threadPool.h"
#include "tamsk/lib/public/pektra/activation.h"
#include "tamsk/lib/public/pektra/activation.h"
#include "tamsk/lib/pektra/contentsRetriever.h"
#include "tamsk/lib/pektra/propertyProvider.h"
#include "tamsk/lib/pektra/updateChecker.h"

namespace Pektra {
namespace PropertyCollectorInt {

class FilterImpl;
class GUReq;
class PropertyCollectorImpl;

// Sets of counted objects by identity.
template <class T>
struct RefIdentityHash {
   size_t operator()(const Brask::Ref<T> &ref) const { return std::hash<T *>()(ref.GetPtr()); }
};
using FilterSet = std::unordered_set<Brask::Ref<FilterImpl>, RefIdentityHash<FilterImpl>>;
using SharedFilterSet = std::shared_ptr<FilterSet>;
using GUReqList = std::list<Brask::Ref<GUReq>>;

// References by the text of their identifier.
struct MoRefIdHash {
   size_t operator()(const Brask::Ref<MoRef> &ref) const { return std::hash<std::string>()(ref->GetId()); }
};
struct MoRefIdEqual {
   bool operator()(const Brask::Ref<MoRef> &a, const Brask::Ref<MoRef> &b) const { return a->GetId() == b->GetId(); }
};
using MoRefSet = std::unordered_set<Brask::Ref<MoRef>, MoRefIdHash, MoRefIdEqual>;

// An operation deferred while a pass computes without the collector's lock.
struct QueuedOp {
   enum Kind : int32_t {
      kCreateFilter = 0,
      kDestroyFilter = 1,
      kAddRequest = 2,
      kCancelAll = 3,
      kTimeout = 4,
      kDestroyCollector = 5,
   };
   int32_t kind;
   Brask::Ref<Brask::Object> target;
   Brask::Ref<Activation> activation;
};

// The process-wide limits, read once by the first construction of a collector.
struct CollectorLimits {
   int32_t maxWaitSecondsLimit = 900;
   int32_t maxObjectsLimit = 100;
};

class PropertyCollectorImpl : public virtual Core::PropertyCollector,
                              public virtual Brask::SessionObject,
                              public ManagedObjectImpl {
public:
   // A collector for the session of the calling thread's current activation.
   static Brask::Ref<PropertyCollectorImpl> Create(AdapterServer *adapterServer);
   // Creates, registers and adds a collector to the current session; the body of
   // CreatePropertyCollector.
   static void CreateSessionCollector(AdapterServer *adapterServer, Brask::Ref<MoRef> &out);
   // Refuses filter specs that name unknown objects, unless they ask to be told of them.
   static void ValidateSpec(AdapterServer *adapterServer, Core::FilterSpec *spec);

   ~PropertyCollectorImpl() override;

   // The managed interface.
   void GetFilter(Brask::Ref<DataArray<MoRef>> &result) override;
   void CreateFilter(Core::FilterSpec *spec, bool partialUpdates, Brask::Ref<MoRef> &result) override;
   void RetrieveContents(DataArray<Core::FilterSpec> *specSet,
                         Brask::Ref<DataArray<Core::ObjectContent>> &result) override;
   void CheckForUpdates(const Optional<std::string> &version, Brask::Ref<Core::UpdateSet> &result) override;
   void WaitForUpdates(const Optional<std::string> &version, Brask::Ref<Core::UpdateSet> &result) override;
   void CancelWaitForUpdates() override;
   void WaitForUpdatesEx(const Optional<std::string> &version, Core::WaitOptions *options,
                         Brask::Ref<Core::UpdateSet> &result) override;
   void RetrievePropertiesEx(DataArray<Core::FilterSpec> *specSet, Core::RetrieveOptions *options,
                             Brask::Ref<Core::RetrieveResult> &result) override;
   void ContinueRetrievePropertiesEx(const std::string &token, Brask::Ref<Core::RetrieveResult> &result) override;
   void CancelRetrievePropertiesEx(const std::string &token) override;
   void CreatePropertyCollector(Brask::Ref<MoRef> &result) override;
   void Destroy() override { DestroyPropertyCollector(); }

   void DestroyPropertyCollector();
   void OnSessionClosed() override { DestroyPropertyCollector(); }
   void CollectStats(Brask::PerfCounter::LwStatsBuilder &builder) override { PublishStats(builder); }
   void PublishStats(Brask::PerfCounter::LwStatsBuilder &builder);
   void RegisterSessionStats();

   // Used by the filters, the requests and the passes.
   void TriggerFilter(FilterImpl *filter);
   void RemoveFilter(FilterImpl *filter);
   static void FinalizeFilter(FilterImpl *filter);
   void ApplyQueuedOps(GUReqList &done, bool more);
   static void ParseVersion(const Optional<std::string> &text, int64_t &base, int64_t &truncated);
   void StartGUReq(int64_t base, int64_t truncated, int32_t maxWait, int32_t maxUpdates);
   void SetDone(Activation *activation, MethodFault *fault, Core::UpdateSet *updateSet);
   void OnTimeout(GUReq *request);
   bool TimeoutGUReq(GUReq *request);
   void CancelAll(GUReqList &done);
   void TriggerProcessGUReqs();
   void ProcessGUReqs();
   void ComputeGUReq(GUReq *request);
   bool ComputeFilterUpdate(FilterImpl *filter, Activation *activation, int64_t from, int64_t to, int32_t &remaining,
                            Core::UpdateSet *result);
   void ResetTruncation();
   static size_t Deliver(GUReqList &done);

   const std::string &GetSessionId() const { return _sessionId; }
   Brask::System::LockableObject *GetLock() const { return _lock.GetPtr(); }
   AdapterServer *GetCollectorAdapterServer() const { return _adapterServer.GetPtr(); }
   // Diagnostics and tests: the counted pending waits, and whether a pass is queued.
   int32_t GetBlockingCalls() const { return _blockingCalls.load(); }

   static const CollectorLimits &GetLimits();
   // Tests: the next construction reads the limits again.
   static void ResetLimitsForTest();
   // Tests: the configuration read instead of the application's (null: the application's again).
   static void SetSettingsForTest(Brask::Service::Config::View *view);

private:
   friend class FilterImpl;
   friend class GUReq;

   PropertyCollectorImpl(const std::string &id, AdapterServer *adapterServer, Brask::Session *session);

   // The retriever's next batch as a result; takes a token while more remain.
   void NextBatch(PropertyProviderGraph::ContentsRetriever *retriever, Brask::Ref<Core::RetrieveResult> &result);
   Brask::Ref<PropertyProviderGraph::ContentsRetriever> TakeRetriever(const std::string &token);
   Brask::Ref<PropertyProviderGraph::Rules> Compile(DataArray<Core::FilterSpec> *specSet);
   // The destruction's work under the lock: the pending requests cancelled into done, the filters
   // detached into filters.
   // Hands out the collector's pool reference too, to be released outside the lock.
   void DestroyContents(GUReqList &done, std::vector<Brask::Ref<FilterImpl>> &filters,
                        Brask::Ref<Brask::System::ThreadPool> &pool);
   void TimeStep(const char *step, int64_t micros, Brask::PerfCounter::PublishedAccumulator *counter);
   Brask::System::ThreadPool *Pool();

   Brask::Ref<Brask::PerfCounter::PublishedAccumulator> _computeTimeCounter;
   Brask::Ref<Brask::PerfCounter::PublishedAccumulator> _setDoneTimeCounter;
   std::string _computeTimeName;
   std::string _setDoneTimeName;
   std::unordered_map<std::string, Brask::Ref<PropertyProviderGraph::ContentsRetriever>> _retrieveTokens;
   uint64_t _nextToken = 0;
   Brask::Ref<Brask::System::LockableObject> _lock;
   bool _readLocked = false;
   Brask::Ref<AdapterServer> _adapterServer;
   FilterSet _filters;
   GUReqList _guReqs;
   std::deque<QueuedOp> _queuedOps;
   std::atomic<int32_t> _blockingCalls{0};
   SharedFilterSet _triggeredFilters;
   bool _processScheduled = false;
   std::string _sessionId;
   std::string _userName;
   // Changed by the pass without the lock; read by the statistics under it.
   std::atomic<int64_t> _lastVersion{0};
   int64_t _truncatedBase = -1;
   int64_t _truncatedSeq = 0;
   std::deque<Brask::Ref<FilterImpl>> _pendingFilters;
   // Written under the collector's lock, read without it by the update computation's log.
   std::atomic<bool> _verbose{false};
   // Runs the passes and timers when the calling thread belongs to no pool.
   Brask::Ref<Brask::System::ThreadPool> _pool;
};

// One property filter of a collector. It is never locked as a served object: its state is guarded
// by its collector's lock, which it shares, and changes of its own properties are recorded at once.
class FilterImpl : public virtual Core::PropertyFilter,
                   public virtual ChangeListener,
                   public PropertyProviderMixin,
                   public InvokeMixin,
                   public Brask::ObjectImpl {
public:
   FilterImpl(PropertyCollectorImpl *collector, Core::FilterSpec *spec, bool partialUpdates, int32_t historySize);
   ~FilterImpl() override;

   void GetSpec(Brask::Ref<Core::FilterSpec> &result) override;
   void IsPartialUpdates(bool &result) override { result = _partialUpdates; }
   void Destroy() override { DestroyPropertyFilter(); }
   void DestroyPropertyFilter();

   void NotifyChange(MoRef *object, bool destroyed) override;
   void NotifyMultiChange(const std::vector<Brask::Ref<MoRef>> &objects) override;

   void ReadLock() override {}
   void WriteLock() override {}
   void Unlock() override {}
   bool TryUpgrade() override { return true; }
   void Downgrade() override {}
   bool IsReadLockedByCurrentThread() const override { return false; }
   bool IsWriteLockedByCurrentThread() const override { return false; }
   bool IsNotLockedByCurrentThread() const override { return true; }
   void OnWriteUnlock() override { CommitPendingChanges(); }
   bool DefersNotifications() override { return false; }

   // "(filter, session)" for the logs; call under the lock.
   std::string Describe() const;
   std::string ToString() const override;
   PropertyProviderGraph::UpdateChecker *GetChecker() const { return _checker.GetPtr(); }

private:
   friend class PropertyCollectorImpl;

   Brask::Ref<PropertyCollectorImpl> _collector;
   Brask::Ref<AdapterServer> _adapterServer;
   Brask::Ref<Core::FilterSpec> _spec;
   bool _partialUpdates;
   int32_t _historySize;
   Brask::Ref<PropertyProviderGraph::Rules> _rules;
   Brask::Ref<PropertyProviderGraph::UpdateChecker> _checker;
   Brask::Ref<Brask::System::LockableObject> _lock;
   MoRefSet _triggered;
   MoRefSet _destroyed;
   std::atomic<int32_t> _traceCount{0};
   // The objects the checker tracks, for the statistics; -1 before the checker exists.
   std::atomic<int64_t> _objectCount{-1};
};

// One pending wait-for-updates call, answered later through its activation.
class GUReq : public Brask::ObjectImpl {
public:
   enum State : uint32_t { kNew = 0, kWaiting = 1, kTriggered = 2, kDone = 3 };
   using OnDone = std::function<void(MethodFault *, Core::UpdateSet *)>;

   GUReq(PropertyCollectorImpl *collector, Activation *activation, int64_t baseVersion, int64_t truncatedVersion,
         bool wait, int32_t maxUpdates, OnDone onDone, std::string opId)
       : _collector(collector),
         _activation(activation),
         _baseVersion(baseVersion),
         _truncatedVersion(truncatedVersion),
         _wait(wait),
         _maxUpdates(maxUpdates),
         _onDone(std::move(onDone)),
         _opId(std::move(opId)) {}

   std::string ToString() const override;

   Brask::Ref<PropertyCollectorImpl> _collector;
   Brask::Ref<Activation> _activation;
   SharedFilterSet _triggeredFilters;
   int64_t _baseVersion;
   int64_t _truncatedVersion;
   bool _wait;
   int32_t _maxUpdates;
   OnDone _onDone;
   uint32_t _state = kNew;
   Brask::Ref<MethodFault> _fault;
   Brask::Ref<Core::UpdateSet> _result;
   Brask::Ref<Brask::System::ScheduledItem> _timer;
   std::string _opId;
};

// The well-known collector object: every call goes to the calling session's own collector.
class PropertyCollectorSingleton : public virtual Core::PropertyCollector, public ManagedObjectImpl {
public:
   static void Create(const std::string &id, AdapterServer *adapterServer, Brask::Ref<Core::PropertyCollector> &out);

   // The calling session's collector, found or created.
   void GetCollector(Brask::Ref<Core::PropertyCollector> &out);

   void RetrieveContents(DataArray<Core::FilterSpec> *specSet,
                         Brask::Ref<DataArray<Core::ObjectContent>> &result) override;
   void GetFilter(Brask::Ref<DataArray<MoRef>> &result) override;
   void CreateFilter(Core::FilterSpec *spec, bool partialUpdates, Brask::Ref<MoRef> &result) override;
   void CheckForUpdates(const Optional<std::string> &version, Brask::Ref<Core::UpdateSet> &result) override;
   void WaitForUpdates(const Optional<std::string> &version, Brask::Ref<Core::UpdateSet> &result) override;
   void CancelWaitForUpdates() override;
   void WaitForUpdatesEx(const Optional<std::string> &version, Core::WaitOptions *options,
                         Brask::Ref<Core::UpdateSet> &result) override;
   void RetrievePropertiesEx(DataArray<Core::FilterSpec> *specSet, Core::RetrieveOptions *options,
                             Brask::Ref<Core::RetrieveResult> &result) override;
   void ContinueRetrievePropertiesEx(const std::string &token, Brask::Ref<Core::RetrieveResult> &result) override;
   void CancelRetrievePropertiesEx(const std::string &token) override;
   void CreatePropertyCollector(Brask::Ref<MoRef> &result) override;
   void Destroy() override;

private:
   PropertyCollectorSingleton(const std::string &id, AdapterServer *adapterServer)
       : ManagedObjectImpl(id), adapterServer(adapterServer) {}

   // The session's collector, or a temporary one when the session has none.
   Brask::Ref<Core::PropertyCollector> CollectorOrTemporary();

   Brask::Ref<AdapterServer> adapterServer;
};

}  // namespace PropertyCollectorInt
}  // namespace Pektra
