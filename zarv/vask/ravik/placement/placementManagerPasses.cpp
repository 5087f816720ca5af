// Placement passes: the periodic and the direct ones, what they reset first, the failover progress
// events they post, and the host changes that send waiting VMs back to the queue.

#include <cstdlib>
#include <exception>
#include <unordered_set>

#include "tamsk/lib/brask/main/exception.h"
#include "tamsk/lib/brask/system/scheduledItem.h"
#include "tamsk/tamskTypes.h"
#include "vask/vaskTypes.h"
#include "zarv/common/zarvConfig.h"
#include "zarv/common/zarvTime.h"
#include "zarv/vask/ravik/interfaces/dumpStateChange.h"
#include "zarv/vask/ravik/core/eventManager.h"
#include "zarv/vask/ravik/inventory/hostStateChange.h"
#include "zarv/vask/ravik/inventory/inventoryManager.h"
#include "zarv/vask/ravik/placement/placementEngine.h"
#include "zarv/vask/ravik/placement/placementManager.h"
#include "zarv/vask/ravik/placement/placementPolicySettings.h"
#include "zarv/vask/ravik/placement/placementService.h"
#include "zarv/vask/ravik/placement/recordRepository.h"
#include "zarv/vask/ravik/core/postEventEx.h"
#include "zarv/vask/ravik/core/ravikDump.h"
#include "zarv/common/workItems.h"

namespace Vask {
namespace Placement {

using Brask::Service::kLogInfo;
using Brask::Service::kLogTrivia;
using Brask::Service::kLogVerbose;
using Brask::Service::kLogWarning;

namespace {

using ZarvCommon::kSecond;
constexpr int32_t kSlaveStateDead = 2;
// Percentage used when "ravik.failoverInProgressThreshold" is not configured. A change in the VM
// count up to and including it posts no progress event.
constexpr int64_t kDefaultProgressThresholdPercent = 20;

const char kFailoverInitiatedEvent[] = "com.velmor.dovc.HA.ClusterFailoverActionInitiatedEvent";
const char kFailoverInProgressEvent[] = "com.velmor.dovc.HA.ClusterFailoverInProgressEvent";
const char kFailoverCompletedEvent[] = "com.velmor.dovc.HA.ClusterFailoverActionCompletedEvent";

// The value goes in as a Primitive<int32_t>, and the tests read it back with an unchecked cast to
// that type, so changing the type here means changing the readers too.
void AddCount(EventArguments &arguments, const char *key, int32_t value) {
   Brask::Ref<Pektra::KeyAnyValue> argument(new Pektra::KeyAnyValue());
   argument->key = key;
   argument->value = new Pektra::Primitive<int32_t>(value);
   arguments.Append(argument.GetPtr());
}

// The failover events concern the cluster, not the host that posts them: no host argument.
void PostFailoverEvent(const char *eventTypeId, const Brask::Ref<EventArguments> &arguments) {
   Brask::Ref<Tamsk::Event::EventEx> event = MakeEventEx(std::string(), eventTypeId, "info", arguments, nullptr);
   event->host = nullptr;
   EventManagerImpl::Get()->LogEventAsync(event);
}

// Re-arms the periodic chain however a timer pass ends.
class RearmOnExit {
public:
   // armed is the pass's fromTimer flag: a direct pass leaves the periodic chain alone, otherwise
   // each direct pass would start another chain.
   RearmOnExit(PlacementManagerImpl &manager, bool armed) : _manager(manager), _armed(armed) {}
   // Also runs while an exception unwinds the pass, so a pass that threw has already armed its
   // successor by the time RunPass logs the warning.
   ~RearmOnExit() {
      if (!_armed) {
         return;
      }
      try {
         _manager.ScheduleReevaluation();
      } catch (const Brask::Exception &e) {
         LogPlacement(Brask::Service::kLogError, "Cannot schedule the next placement pass: %1", &e);
      } catch (const std::exception &e) {
         // A destructor must not throw: the chain ends here, loudly.
         LogPlacement(Brask::Service::kLogError, "Cannot schedule the next placement pass: %1", e.what());
      }
   }
   // A copy would arm a second pass when it is destroyed.
   RearmOnExit(const RearmOnExit &) = delete;
   RearmOnExit &operator=(const RearmOnExit &) = delete;

private:
   PlacementManagerImpl &_manager;
   bool _armed;
};

}  // namespace

// The remote or local kind is fixed here, when the timer is set, and the pass that fires uses it
// even if the mode has changed by then. Must be called without _configLock, which it takes itself.
void PlacementManagerImpl::ScheduleReevaluation() {
   const bool remote = IsRemoteMode();
   int64_t delayMicros;
   {
      ZarvMutexHold config(_configLock.GetPtr());
      // Widened before the multiplication, so that a long interval in microseconds is computed in
      // 64 bits.
      delayMicros = static_cast<int64_t>(_settings->_reevaluationIntervalSeconds) * kSecond;
   }
   // The functor's reference keeps the manager alive until the pass has run.
   Brask::Ref<PlacementManagerImpl> self(this);
   Brask::Ref<Brask::System::ScheduledItem> item;
   // The item is dropped on return, so nothing here can cancel the pass. The chain ends by itself:
   // a pass that finds this host is no longer master returns before it arms the next one.
   ZarvUtil_ScheduleTimerWrapper([self, remote] { self->RunPass(remote, true); }, delayMicros, item, true);
   LogPlacement(kLogTrivia, "Next placement pass in %1 seconds", delayMicros / kSecond);
}

void PlacementManagerImpl::RunPass(bool remote, bool fromTimer) {
   try {
      if (remote) {
         ReevaluateAllVms2(fromTimer);
      } else {
         ReevaluateAllVms(fromTimer);
      }
   } catch (const Brask::Exception &e) {
      LogPlacement(kLogWarning, "Exception is caught, %1", &e);
   }
}

// Arms one direct pass for the moment a held-back failover may go ahead, instead of leaving it to
// the next periodic pass. Both callers hold _requestLock, which guards _waitEndPassAt. The end is
// an absolute time on the monotonic clock, in microseconds; 0 means there is nothing to arm for.
void PlacementManagerImpl::ArmWaitEndPass() {
   const uint64_t end = _repository->GetWaitEnd();
   // An armed pass that comes no later than this end is enough, since it calls this method again.
   // With a pass armed for 90 s, an end of 120 s adds nothing now; an end of 70 s arms an earlier
   // pass.
   if (end == 0 || (_waitEndPassAt != 0 && _waitEndPassAt <= end)) {
      return;
   }
   _waitEndPassAt = end;
   Brask::Ref<PlacementManagerImpl> self(this);
   Brask::Ref<Brask::System::ScheduledItem> item;
   ZarvUtil_ScheduleTimerAtWrapper(
      [self, end] {
         {
            // Held only to clear the marker and released before RunPass, because the pass takes
            // _requestLock itself.
            ZarvMutexHold hold(self->_requestLock.GetPtr());
            // An earlier end may have replaced this one meanwhile. If 70 s replaced 90 s, the
            // timer for 90 s must not erase a marker that is not its own; it still runs its pass.
            if (self->_waitEndPassAt == end) {
               self->_waitEndPassAt = 0;
            }
         }
         // The engine's kind is asked when the pass runs, as a direct pass asks it.
         self->RunPass(self->IsRemoteMode(), false);
      },
      static_cast<int64_t>(end), item, true);
   LogPlacement(kLogVerbose, "A placement pass looks again when a failover's wait ends, in %1 seconds",
                (static_cast<int64_t>(end) - Brask::System::GetMonotonicMicros()) / kSecond);
}

void PlacementManagerImpl::SetFailedExecutionForTest() {
   ZarvMutexHold request(_requestLock.GetPtr());
   ZarvMutexHold config(_configLock.GetPtr());
   _failedExecutionSinceEvaluation = true;
}

// Only a timer pass resets anything; a direct pass just logs. The locks are released on return,
// and the pass takes them again after it has asked the inventory.
void PlacementManagerImpl::BeginPass(bool fromTimer, bool resetWithoutHistory) {
   if (!fromTimer) {
      LogPlacement(kLogVerbose, "Reevaluate all to-be-placed Vms.");
      return;
   }
   LogPlacement(kLogTrivia, "Reevaluate all to-be-placed Vms.");
   // _requestLock comes before _configLock wherever both are taken here; the reverse order could
   // deadlock against a running pass.
   ZarvMutexHold request(_requestLock.GetPtr());
   ZarvMutexHold config(_configLock.GetPtr());
   // Done before the request is built, so a VM whose placement timed out returns to the queue and
   // can be placed again by this same pass.
   int32_t timedOut =
      _repository->ResetTimedOutVms(static_cast<int32_t>(_settings->_executionTimeoutSeconds), resetWithoutHistory);
   if (timedOut > 0) {
      LogPlacement(kLogVerbose, "Placement of %1 vms timedout, reset.", timedOut);
   }
   if (_failedExecutionSinceEvaluation) {
      // A failed execution may have freed capacity: the VMs waiting for resources try again.
      LogPlacement(kLogVerbose, "There is failed execution since last evaluation, reset Vms awaiting resources");
      _repository->ResetVmsInState(AWAITING_RRC);
      // One failure buys one retry: without this, each timer pass would requeue the VMs waiting
      // for resources.
      _failedExecutionSinceEvaluation = false;
   }
}

// Returns a snapshot by value. If there is no inventory manager, the result stays as
// default-constructed.
Inventory::VmsHostsMayRun PlacementManagerImpl::VmsHostsMayRun() {
   Inventory::VmsHostsMayRun running;
   // Asked before the manager's locks are taken, so that no pass holds them while it waits for the inventory.
   if (Brask::Ref<Inventory::InventoryManagerImpl> inventory = Inventory::InventoryManagerImpl::GetInstance()) {
      inventory->GetVmsHostsMayRun(running);
   }
   return running;
}

// The global instance wins over the manager's own service. The result can be null, which the
// caller checks.
Brask::Ref<PlacementService> PlacementManagerImpl::GetPassService() {
   Brask::Ref<PlacementService> service = PlacementService::GetInstance();
   return service ? service : _placementService;
}

void PlacementManagerImpl::ReevaluateAllVms(bool fromTimer) {
   if (!IsMaster()) {
      LogPlacement(kLogWarning, "Not a RAVIK master");
      return;
   }
   // Created after the master check, so a former master lets its chain end, and before the lock
   // holders, so it is destroyed after them and ScheduleReevaluation can take _configLock.
   RearmOnExit rearm(*this, fromTimer);
   BeginPass(fromTimer, false);
   const int32_t quietLevel = fromTimer ? kLogTrivia : kLogVerbose;

   Brask::Ref<PlacementEngine> engine = GetPreferredEngine();
   // A local pass never sends to a remote preferred engine; it falls back to the default one,
   // which may be null.
   if (!engine || !engine->IsLocal()) {
      engine = GetDefaultEngine();
   }
   Brask::Ref<Vask::PlacementRequest> request;
   const Inventory::VmsHostsMayRun running = VmsHostsMayRun();
   {
      ZarvMutexHold requestHold(_requestLock.GetPtr());
      ZarvMutexHold config(_configLock.GetPtr());
      // Counts the records before this pass makes its request: with 11 VMs being placed and 3 just
      // added, the event says 11 and 3, not 14 and 0.
      ReportFailoverProgress();
      // Without an engine nobody would answer: the records stay as they are for a later pass.
      const bool created = engine && _repository->CreatePlacementRequest(*_settings, request, running);
      // Called even when no request came out, since the VMs held back may be the only ones left.
      ArmWaitEndPass();
      if (!created) {
         LogPlacement(quietLevel, "No place request is outstanding.");
         return;
      }
      _repository->AddRequest(*request, static_cast<uint32_t>(engine->GetId()));
   }
   // Sent with both locks released, so a slow engine does not block other users of the records.
   if (engine->SendPlacementRequest(request.GetPtr())) {
      return;
   }
   {
      ZarvMutexHold requestHold(_requestLock.GetPtr());
      // Puts the refused request's VMs back to TO_BE_PLACED, so that a later pass offers them
      // again.
      _repository->RemoveRequest(request->requestId, true);
   }
   LogPlacement(kLogInfo, "Request was NOT accepted by PE %1.", engine->GetId());
}

// Offers the VMs to the request already pending at the service, and submits a new one only if that
// is declined. Unlike the local pass, it keeps both locks until the end, so the refusal branch
// removes the request without locking again.
void PlacementManagerImpl::ReevaluateAllVms2(bool fromTimer) {
   if (!IsMaster()) {
      LogPlacement(kLogWarning, "Not a RAVIK master");
      return;
   }
   RearmOnExit rearm(*this, fromTimer);
   BeginPass(fromTimer, true);
   const int32_t quietLevel = fromTimer ? kLogTrivia : kLogVerbose;
   Brask::Ref<PlacementService> service = GetPassService();
   const Inventory::VmsHostsMayRun running = VmsHostsMayRun();

   ZarvMutexHold requestHold(_requestLock.GetPtr());
   ZarvMutexHold config(_configLock.GetPtr());
   ReportFailoverProgress();
   if (!service) {
      LogPlacement(quietLevel, "No place request is outstanding.");
      return;
   }
   Brask::Ref<PlacementService::Entries> entries(new PlacementService::Entries());
   _repository->BuildPlacementEntries(*_settings, *entries, running);
   ArmWaitEndPass();
   // When the pending request takes the entries, no new request is recorded. Otherwise they are
   // dropped and a request is built afresh from the same host snapshot.
   if (service->AppendToPendingRequest(entries.GetPtr())) {
      LogPlacement(kLogVerbose, "Appended entries to existing placement request");
      return;
   }
   LogPlacement(kLogVerbose, "Creating a new placement request");
   Brask::Ref<Vask::PlacementRequest> request;
   if (!_repository->CreatePlacementRequest(*_settings, request, running)) {
      LogPlacement(quietLevel, "No place request is outstanding.");
      return;
   }
   Brask::Ref<PlacementEngine> engine = service->GetActiveEngine();
   const int32_t engineId = engine ? engine->GetId() : kNoEngine;
   _repository->AddRequest(*request, static_cast<uint32_t>(engineId));
   LogPlacement(kLogVerbose, "Added Request %1 to record repository", request->requestId);
   if (service->SubmitRequest(request)) {
      LogPlacement(kLogInfo, "Request %1 was accepted by Placement Service.", request->requestId);
   } else {
      _repository->RemoveRequest(request->requestId, true);
      LogPlacement(kLogInfo, "Request was NOT accepted by Placement Service.");
   }
}

// Compares the counts with _failoverInProgress to post one start event, progress events in between
// and one completion event. Callers hold _requestLock and _configLock.
void PlacementManagerImpl::ReportFailoverProgress() {
   int32_t toBePlaced = 0;
   int32_t beingPlaced = 0;
   int32_t awaitingRrc = 0;
   int32_t awaitingPelvo = 0;
   // False means no failover is left to count; records that are only reservations do not keep one
   // going.
   if (!_repository->CountStates(toBePlaced, beingPlaced, awaitingRrc, awaitingPelvo)) {
      if (_failoverInProgress) {
         _failoverInProgress = false;
         _progressVmCount = 0;
         LogPlacement(kLogVerbose, "Issue failover complete event");
         PostFailoverEvent(kFailoverCompletedEvent, nullptr);
         RavikDump::Get()->Dump(Notifications::DumpStateChange::kFailoverEnd);
      }
      return;
   }
   const int32_t total = toBePlaced + beingPlaced + awaitingRrc + awaitingPelvo;
   if (!_failoverInProgress) {
      // Zero marks that there is no base yet, so the next pass reports progress whatever the
      // change. It also keeps the division below from running with a zero divisor.
      _progressVmCount = 0;
      _failoverInProgress = true;
      LogPlacement(kLogVerbose, "Issue failover start event for %1 Vms", total);
      Brask::Ref<EventArguments> arguments(new EventArguments());
      AddCount(*arguments, "pendingVms", total);
      PostFailoverEvent(kFailoverInitiatedEvent, arguments);
      RavikDump::Get()->Dump(Notifications::DumpStateChange::kFailoverStart);
      return;
   }
   const int64_t threshold = ZarvConfig::GetLong(kDefaultProgressThresholdPercent, "ravik.failoverInProgressThreshold");
   if (_progressVmCount != 0) {
      // Whole percent, truncated toward zero: 11 to 14 gives 27 and is reported at a threshold of
      // 20, while 24 to 29 gives 20 and is not. The 64-bit arithmetic lets a falling count come
      // out negative.
      const int64_t changePercent =
         (static_cast<int64_t>(total) - _progressVmCount) * 100 / static_cast<int64_t>(_progressVmCount);
      if (std::llabs(changePercent) <= threshold) {
         // The base moves even when nothing is posted, so the change is measured from the previous
         // pass, not the last event: 10, 11, 12, 13 over successive passes stays silent.
         _progressVmCount = total;
         return;
      }
   }
   LogPlacement(kLogVerbose,
                "Failover operation in progress on %1 Vms: %2 VMs being restarted, %3 VMs waiting for a retry, %4 VMs "
                "waiting for resources, %5 inaccessible Pelvo VMs.",
                total, beingPlaced, toBePlaced, awaitingRrc, awaitingPelvo);
   Brask::Ref<EventArguments> arguments(new EventArguments());
   AddCount(*arguments, "numBeingPlaced", beingPlaced);
   AddCount(*arguments, "numToBePlaced", toBePlaced);
   AddCount(*arguments, "numAwaitingResource", awaitingRrc);
   AddCount(*arguments, "numAwaitingPelvoVmChange", awaitingPelvo);
   PostFailoverEvent(kFailoverInProgressEvent, arguments);
   _progressVmCount = total;
}

// Only returns waiting VMs to the queue; a later pass places them. The whole batch is reduced to
// three findings first, so changes without relevant news never touch _requestLock.
void PlacementManagerImpl::Reevaluate(const std::vector<Brask::Ref<Notifications::HostStateChange>> &changes) {
   if (!IsMaster()) {
      return;
   }
   bool capacityIncreased = false;
   bool pelvoChanged = false;
   RecordRepository::HostIdSet failedHosts;
   for (const Brask::Ref<Notifications::HostStateChange> &change : changes) {
      if (!change) {
         continue;
      }
      capacityIncreased = capacityIncreased || change->capacityIncreased;
      pelvoChanged = pelvoChanged || change->pelvoVmAccessibility == 1;
      // The state is optional in a change, so its value counts only when set.
      if (change->state.isSet && change->state.value == kSlaveStateDead) {
         // A set, so a host that appears twice in the batch is reset and counted once.
         failedHosts.insert(change->hostId);
      }
   }
   if (!capacityIncreased && !pelvoChanged && failedHosts.empty()) {
      return;
   }
   ZarvMutexHold requestHold(_requestLock.GetPtr());
   if (capacityIncreased && _repository->ResetVmsInState(AWAITING_RRC) >= 1) {
      LogPlacement(kLogInfo, "Reevaluated placement because of possible cluster capacity increase ");
   }
   // Affects VMs whose placement attempt ran on a dead host; one merely waiting for resources
   // stays as it is. The logged number counts hosts, not VMs.
   if (!failedHosts.empty() && _repository->ResetVmsOnHosts(failedHosts) > 0) {
      LogPlacement(kLogInfo, "Reevaluated placement because of %1 new failed hosts",
                   static_cast<int32_t>(failedHosts.size()));
   }
   if (pelvoChanged && _repository->ResetVmsInState(AWAITING_PELVO_VM_CHG) > 0) {
      LogPlacement(kLogInfo, "Reevaluated placement because of Pelvo VM accessibility change");
   }
}

}  // namespace Placement
}  // namespace Vask
