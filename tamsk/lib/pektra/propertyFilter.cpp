// Property filters: creation and destruction, the notifications of the journals that trigger them,
// and the operations a pass defers until its end.

#include <map>

#include "pektl/pektlTypes.h"
#include "tamsk/lib/brask/main/exception.h"
#include "tamsk/lib/brask/main/formatter.h"
#include "tamsk/lib/pektra/propertyCollector.h"
#include "tamsk/lib/pektra/propertyCollectorInt.h"

namespace Pektra {
namespace PropertyCollectorInt {

using Brask::Service::kLogError;
using Brask::Service::kLogInfo;
using Brask::Service::kLogTrivia;
using Brask::Service::kLogVerbose;
using Brask::Service::Log;
using Hold = Brask::System::LockHolder<Brask::System::LockableObject>;

namespace {

const int32_t kDefaultHistorySize = 10;

// Callers test this before logging, so Describe() and the object ids are not built when the level
// is off.
bool LogsAt(int32_t level) { return CollectorLogger()->level >= level; }

}  // namespace

// ---------------------------------------------------------------------------------------------
// The filter

FilterImpl::FilterImpl(PropertyCollectorImpl *collector, Core::FilterSpec *spec, bool partialUpdates,
                       int32_t historySize)
    : PropertyProviderMixin(
         FormatSession(GetCurrentActivation() != nullptr ? GetCurrentActivation()->GetSession() : nullptr)),
      _collector(collector),
      _adapterServer(collector->_adapterServer),
      _spec(spec),
      _partialUpdates(partialUpdates),
      _historySize(historySize),
      _lock(collector->_lock) {
   // The rules are built from a list holding just this spec. Without a current activation the
   // version passed is null.
   DataArray<Core::FilterSpec> specs;
   specs.Append(spec);
   Activation *activation = GetCurrentActivation();
   _rules = new PropertyProviderGraph::Rules(activation != nullptr ? activation->GetVersion() : nullptr, specs);
}

FilterImpl::~FilterImpl() = default;

std::string FilterImpl::ToString() const { return const_cast<FilterImpl *>(this)->_GetMoRef()->ToString(); }

// Reads _collector, which RemoveFilter clears under the lock. A detached filter prints "null" in
// place of the session id.
std::string FilterImpl::Describe() const {
   return Brask::FormatToString("(%1, %2)", ToString(), _collector ? _collector->_sessionId : std::string("null"));
}

// Yields a null spec once FinalizeFilter has run, since that clears _spec under the same lock.
void FilterImpl::GetSpec(Brask::Ref<Core::FilterSpec> &result) {
   Hold hold(*_lock);
   result = _spec;
}

// Destruction has two phases: RemoveFilter detaches the filter under the lock, then FinalizeFilter
// runs without it. A second call finds _collector null and does nothing.
void FilterImpl::DestroyPropertyFilter() {
   // RemoveFilter erases the collector's references, so this one keeps the filter alive until
   // FinalizeFilter is done.
   Brask::Ref<FilterImpl> keep(this);
   bool removed = false;
   {
      Hold hold(*_lock);
      if (_collector) {
         // A running pass must not see its filters change, so the removal waits for
         // ApplyQueuedOps. The current activation is stored with it so that the replay runs under
         // the same one.
         if (_collector->_readLocked) {
            _collector->_queuedOps.push_back(QueuedOp{QueuedOp::kDestroyFilter, this, GetCurrentActivation()});
         } else {
            _collector->RemoveFilter(this);
            removed = true;
         }
      }
   }
   if (removed) {
      PropertyCollectorImpl::FinalizeFilter(this);
   }
}

// The journal calls its listeners while holding its own lock, and this method then takes the
// collector's. The order is therefore journal first, collector second; taking them the other way
// round could deadlock.
void FilterImpl::NotifyChange(MoRef *object, bool destroyed) {
   Hold hold(*_lock);
   if (!_collector) {
      if (LogsAt(kLogInfo)) {
         Log(CollectorLogger(), kLogInfo,
             "NotifyChange for %1: ignoring filter '%2' as it has been marked as destroyed and will be freed later.",
             object->GetId(), Describe());
      }
      return;
   }
   bool task = IsTaskObject(object);
   if (task && LogsAt(kLogVerbose)) {
      Log(CollectorLogger(), kLogVerbose, "NotifyChange called on %1 for MoID %2 with destroyed = %3", Describe(),
          object->GetId(), destroyed);
   }
   if (destroyed) {
      // A destroyed object goes to _destroyed only. It neither enters _triggered here nor raises
      // _traceCount.
      _destroyed.insert(Brask::Ref<MoRef>(object));
   } else if (_triggered.insert(Brask::Ref<MoRef>(object)).second) {
      if (task) {
         if (LogsAt(kLogVerbose)) {
            Log(CollectorLogger(), kLogVerbose, "Added %1 to FilterImpl::_triggered", object->GetId());
         }
         ++_traceCount;
      }
   } else if (task && LogsAt(kLogVerbose)) {
      Log(CollectorLogger(), kLogVerbose, "%1 is already in FilterImpl::_triggered", object->GetId());
   }
   // Reached even when the object was already recorded, because a request may have arrived since
   // the earlier notification.
   _collector->TriggerFilter(this);
}

// Bulk form of NotifyChange for changed objects. It raises _traceCount by at most one per call,
// however many tasks are in the list, and does so even if they are already in _triggered.
void FilterImpl::NotifyMultiChange(const std::vector<Brask::Ref<MoRef>> &objects) {
   Hold hold(*_lock);
   if (!_collector) {
      return;
   }
   bool anyTask = false;
   for (const Brask::Ref<MoRef> &object : objects) {
      if (IsTaskObject(object.GetPtr())) {
         anyTask = true;
         if (LogsAt(kLogVerbose)) {
            Log(CollectorLogger(), kLogVerbose, "NotifyMultiChange called on %1 with %2 in the set", Describe(),
                object->GetId());
         }
      }
   }
   if (anyTask) {
      ++_traceCount;
   }
   _triggered.insert(objects.begin(), objects.end());
   _collector->TriggerFilter(this);
}

// ---------------------------------------------------------------------------------------------
// The collector's side

void PropertyCollectorImpl::CreateFilter(Core::FilterSpec *spec, bool partialUpdates, Brask::Ref<MoRef> &result) {
   // Settings are read, the spec is validated and the filter is built before the lock is taken;
   // only the limit check and the registration need it.
   int32_t historySize = kDefaultHistorySize;
   ReadSetting("propertyCollector/filterHistorySize", historySize);
   // A configured value of 1, for example, is logged as an error and replaced by 10.
   if (historySize < 2) {
      if (LogsAt(kLogError)) {
         Log(CollectorLogger(), kLogError,
             "ignoring propertyCollector/filterHistorySize of %1  (must be >=2) using default of %2", historySize,
             kDefaultHistorySize);
      }
      historySize = kDefaultHistorySize;
   }
   // Any negative value, such as this default, means no limit. A setting of 0 refuses every
   // filter.
   int32_t maxFilterCount = -1;
   ReadSetting("propertyCollector/maxFilterCount", maxFilterCount);
   ValidateSpec(_adapterServer.GetPtr(), spec);
   Brask::Ref<FilterImpl> filter(new FilterImpl(this, spec, partialUpdates, historySize));

   Hold hold(*_lock);
   // The limit counts every live filter, including those whose creation waits for a pass's end.
   size_t count = _filters.size();
   for (const QueuedOp &op : _queuedOps) {
      count += op.kind == QueuedOp::kCreateFilter ? 1 : 0;
   }
   // With a limit of 3, two live filters and one queued creation give a count of 3, so a further
   // filter is refused.
   if (maxFilterCount >= 0 && count >= static_cast<size_t>(maxFilterCount)) {
      if (LogsAt(kLogError)) {
         Log(CollectorLogger(), kLogError, "Session %1 failed to create filter, limit reached (%2)", _sessionId,
             maxFilterCount);
      }
      // The constructor has already set _collector, so a refused filter is detached before the
      // fault leaves. As the filter was declared before the lock holder, unwinding unlocks first
      // and drops the filter afterwards.
      filter->_collector = nullptr;
      Brask::Ref<Fault::SystemError> fault(new Fault::SystemError());
      fault->reason = "Session filter limit exceeded";
      fault->ThrowFault();
   }
   // Outside a pass the filter goes live at once and is triggered, so that waiting requests pick
   // it up. During a pass it joins the queue and ApplyQueuedOps inserts it.
   if (!_readLocked) {
      _filters.insert(filter);
      TriggerFilter(filter.GetPtr());
   } else {
      _queuedOps.push_back(QueuedOp{QueuedOp::kCreateFilter, filter.GetPtr(), GetCurrentActivation()});
   }
   // Registration does not wait for a queued creation, so the caller gets a usable reference now.
   // If it destroys the filter within the same pass, that operation queues behind the creation and
   // is applied after it.
   GetAdapterServer()->RegisterObject(filter.GetPtr());
   result = filter->_GetMoRef();
}

// The caller holds the lock. With no request waiting, nothing is scheduled: the change stays in
// the filter's own sets. Otherwise the filter joins _triggeredFilters and processing is started,
// even if it was already in there.
void PropertyCollectorImpl::TriggerFilter(FilterImpl *filter) {
   bool traced = filter->_traceCount.load() > 0;
   _verbose = traced;
   if (_guReqs.empty()) {
      return;  // the change waits in the filter for its next computation
   }
   bool inserted = _triggeredFilters->insert(Brask::Ref<FilterImpl>(filter)).second;
   if (traced && LogsAt(kLogVerbose)) {
      Log(CollectorLogger(), kLogVerbose,
          inserted ? "Inserted filter %1 in PropertyCollectorImpl::_triggeredFilters"
                   : "Filter %1 already in PropertyCollectorImpl::_triggeredFilters",
          filter->Describe());
   }
   TriggerProcessGUReqs();
}

// The caller holds the lock and no pass may be running. The checker and the registration are left
// alone, so each removal must be followed by FinalizeFilter once the lock is released.
void PropertyCollectorImpl::RemoveFilter(FilterImpl *filter) {
   // Keeps the filter alive while the containers below drop their references.
   Brask::Ref<FilterImpl> key(filter);
   // From here on NotifyChange and NotifyMultiChange return early for this filter.
   filter->_collector = nullptr;
   _filters.erase(key);
   _triggeredFilters->erase(key);
   for (auto it = _pendingFilters.begin(); it != _pendingFilters.end();) {
      it = it->GetPtr() == filter ? _pendingFilters.erase(it) : it + 1;
   }
   // Neighbouring requests can share one set. Remembering the last one skips repeated erases; a
   // set met again later is merely searched once more.
   FilterSet *last = nullptr;
   for (const Brask::Ref<GUReq> &request : _guReqs) {
      FilterSet *set = request->_triggeredFilters.get();
      if (set != nullptr && set != last) {
         set->erase(key);
      }
      last = set;
   }
}

void PropertyCollectorImpl::FinalizeFilter(FilterImpl *filter) {
   // Releasing the checker calls into the journals, so never under the collector's lock.
   Brask::Ref<PropertyProviderGraph::UpdateChecker> checker;
   // The member is emptied before the checker is released, so the filter no longer points to it
   // while its release runs.
   checker.Swap(filter->_checker);
   checker = nullptr;
   // The adapter server the filter was made for: a pass that ends after the process-wide one was
   // uninstalled still takes the filter out of the served objects.
   AdapterServer *server = filter->_adapterServer ? filter->_adapterServer.GetPtr() : GetAdapterServer();
   if (server != nullptr) {
      server->UnregisterObject(filter);
   }
   // GetSpec reads _spec under this lock, so it is cleared under it too.
   Hold hold(*filter->_lock);
   filter->_spec = nullptr;
   filter->_triggered.clear();
}

// Ends a pass: reopens the filter set, replays the queued operations in order of arrival and
// restarts processing if needed. Requests answered here are appended to done. Filters to finalize
// are collected and handled after the lock is released.
void PropertyCollectorImpl::ApplyQueuedOps(GUReqList &done, bool more) {
   std::vector<std::pair<Brask::Ref<FilterImpl>, Brask::Ref<Activation>>> finalize;
   std::vector<Brask::Ref<GUReq>> dropped;
   Brask::Ref<Brask::System::ThreadPool> pool;
   // A queued request may share the answer of the first finished one, but only until a filter is
   // created or destroyed, as that answer then no longer matches the filter set.
   bool reuse = !done.empty();
   bool trigger = more;
   {
      Hold hold(*_lock);
      _readLocked = false;
      std::deque<QueuedOp> ops;
      ops.swap(_queuedOps);
      for (size_t i = 0; i < ops.size(); ++i) {
         QueuedOp &op = ops[i];
         // Replays the operation under the activation recorded when it was queued.
         ActivationScope scope(op.activation.GetPtr(), GetCurrentActivation());
         if (op.kind == QueuedOp::kCreateFilter) {
            Brask::Ref<FilterImpl> filter(dynamic_cast<FilterImpl *>(op.target.GetPtr()));
            _filters.insert(filter);
            _triggeredFilters->insert(filter);
            trigger = true;
            reuse = false;
         } else if (op.kind == QueuedOp::kDestroyFilter) {
            auto *filter = dynamic_cast<FilterImpl *>(op.target.GetPtr());
            // Two destroy calls during one pass queue two operations. The second finds _collector
            // null, so the filter is finalized once.
            if (filter->_collector) {
               RemoveFilter(filter);
               finalize.emplace_back(filter, op.activation);
            }
            reuse = false;
         } else if (op.kind == QueuedOp::kAddRequest) {
            Brask::Ref<GUReq> request(dynamic_cast<GUReq *>(op.target.GetPtr()));
            GUReq *first = reuse ? done.front().GetPtr() : nullptr;
            // Both requests must start from the same versions. A fault is then shared whatever the
            // limits are, but a result only if _maxUpdates is equal. If the first request ended
            // with no result, a waiting request is not answered with that; it joins _guReqs and
            // goes on waiting.
            if (first != nullptr && first->_baseVersion == request->_baseVersion &&
                first->_truncatedVersion == request->_truncatedVersion &&
                (first->_fault ||
                 (first->_maxUpdates == request->_maxUpdates && (first->_result || !request->_wait)))) {
               request->_result = first->_result;
               request->_fault = first->_fault;
               request->_state = GUReq::kDone;
               done.push_back(request);
            } else {
               _guReqs.push_back(request);
               trigger = true;
            }
         } else if (op.kind == QueuedOp::kCancelAll) {
            CancelAll(done);
         } else if (op.kind == QueuedOp::kTimeout) {
            if (TimeoutGUReq(dynamic_cast<GUReq *>(op.target.GetPtr()))) {
               trigger = true;
            }
         } else if (op.kind == QueuedOp::kDestroyCollector) {
            std::vector<Brask::Ref<FilterImpl>> filters;
            // The pool is declared outside the locked block, so a reference handed over here is
            // released only after the lock.
            DestroyContents(done, filters, pool);
            for (const Brask::Ref<FilterImpl> &filter : filters) {
               finalize.emplace_back(filter, op.activation);
            }
            // What was queued behind the destruction is not applied, but nothing is lost: a wait
            // is answered as cancelled, a filter already handed out is finalized.
            for (size_t j = i + 1; j < ops.size(); ++j) {
               QueuedOp &behind = ops[j];
               if (behind.kind == QueuedOp::kAddRequest) {
                  Brask::Ref<GUReq> request(dynamic_cast<GUReq *>(behind.target.GetPtr()));
                  request->_fault = new Fault::RequestCanceled();
                  if (request->_timer) {
                     request->_timer->Cancel();
                     request->_timer = nullptr;
                  }
                  request->_state = GUReq::kDone;
                  done.push_back(request);
               } else if (behind.kind == QueuedOp::kCreateFilter) {
                  auto *filter = dynamic_cast<FilterImpl *>(behind.target.GetPtr());
                  // This filter never entered _filters, so clearing _collector is enough to detach
                  // it. CreateFilter did register it, which is why it still has to be finalized.
                  filter->_collector = nullptr;
                  finalize.emplace_back(filter, behind.activation);
               }
            }
            trigger = false;
            break;
         }
      }
      // The second test covers filters that notifications added to _triggeredFilters without any
      // queued operation.
      if (trigger || !_triggeredFilters->empty()) {
         if (LogsAt(kLogTrivia)) {
            Log(CollectorLogger(), kLogTrivia, "ApplyQueuedOps (TriggerProcessGUReqs): Session %1", _sessionId);
         }
         TriggerProcessGUReqs();
      }
   }
   for (auto &[filter, activation] : finalize) {
      ActivationScope scope(activation.GetPtr(), GetCurrentActivation());
      FinalizeFilter(filter.GetPtr());
   }
}

}  // namespace PropertyCollectorInt
}  // namespace Pektra
