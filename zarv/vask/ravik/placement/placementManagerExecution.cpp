// What becomes of the VMs a slave failed to start for the master: each is retried (after a fixed
// delay or with a growing back-off), waits for its distributed storage to become reachable, or is
// given up; given-up records leave the repository a while later, so that the slave's late updates
// still find them.

#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "pektl/pektlTypes.h"
#include "tamsk/lib/brask/system/scheduledItem.h"
#include "tamsk/lib/pektra/typeInfo.h"
#include "tamsk/tamskTypes.h"
#include "vask/vaskTypes.h"
#include "zarv/common/zarvTime.h"
#include "zarv/vask/ravik/core/eventManager.h"
#include "zarv/vask/ravik/inventory/inventoryManager.h"
#include "zarv/vask/ravik/placement/placementManager.h"
#include "zarv/vask/ravik/placement/placementPolicySettings.h"
#include "zarv/vask/ravik/placement/recordRepository.h"
#include "zarv/vask/ravik/core/postEventEx.h"
#include "zarv/common/workItems.h"

namespace Vask {
namespace Placement {

namespace {

using Brask::Service::kLogInfo;
using Brask::Service::kLogVerbose;

using ZarvCommon::kSecond;

// How a fault the slave reported steers the retry, before the limits are applied.
enum class FaultRule {
   kBackoff,  // retried with a growing delay
   kGiveUp,  // given up; the attempt still counts
   kUncounted,  // retried, the attempt does not count
   kAbort,  // given up and unprotected
};

struct FaultRuleEntry {
   std::string name;
   FaultRule rule;
};

// The listed faults by the type registry's names, which the slaves report; first match wins, and
// only an exact match counts.
const std::vector<FaultRuleEntry> &FaultRules() {
   static const std::vector<FaultRuleEntry> rules{
      {Pektra::GetType<Tamsk::Fault::FileLocked>()->GetName(), FaultRule::kBackoff},
      {Pektra::GetType<Tamsk::Fault::Timedout>()->GetName(), FaultRule::kBackoff},
      {Pektra::GetType<Tamsk::Fault::InvalidOperationOnSecondaryVm>()->GetName(), FaultRule::kGiveUp},
      {Pektra::GetType<Pektra::Fault::ManagedObjectNotFound>()->GetName(), FaultRule::kUncounted},
      {Pektra::GetType<Tamsk::Fault::InvalidKey>()->GetName(), FaultRule::kUncounted},
      {Pektra::GetType<Tamsk::Fault::HostConnectFault>()->GetName(), FaultRule::kUncounted},
      {Pektra::GetType<Vask::Fault::FailoverAbort>()->GetName(), FaultRule::kAbort},
   };
   return rules;
}

const FaultRule *FindFaultRule(const std::string &faultName) {
   for (const FaultRuleEntry &entry : FaultRules()) {
      if (entry.name == faultName) {
         return &entry.rule;
      }
   }
   return nullptr;
}

template <class E>
void PostMaxRestartEvent(const std::string &vmId) {
   Brask::Ref<E> event(new E());
   StampVmEvent(event.GetPtr(), vmId);
   event->isTemplate = false;
   EventManagerImpl::Get()->LogEvent(event.GetPtr());
   EventManagerImpl::Get()->LogEventAsync(Brask::Ref<Tamsk::Event::Event>(event));
}

void PostMaxRestartEvent(Vask::PlacementType type, const std::string &vmId) {
   if (type == Vask::PlacementType::VmFailover) {
      PostMaxRestartEvent<Tamsk::Event::VmMaxRestartCountReached>(vmId);
   } else if (type == Vask::PlacementType::FtRestartSecondary) {
      PostMaxRestartEvent<Tamsk::Event::VmMaxFTRestartCountReached>(vmId);
   }
}

}  // namespace

void PlacementManagerImpl::DecideRetry(Vask::PlacementType type, const std::string &vmId,
                                       const std::unordered_set<std::string> &pelvoVms,
                                       const std::unordered_set<std::string> &ftVms, const std::string &faultName,
                                       RetryDecision &out) {
   const PlacementPolicySettings &settings = *_settings;
   // Other command types (the reservations) have no limits.
   int32_t countLimit = 0;
   int32_t periodLimit = 0;
   if (type == Vask::PlacementType::VmFailover) {
      countLimit = settings._teskOptions.maxVmRestartCount;
      periodLimit = settings._teskOptions.maxVmRestartPeriod;
   } else if (type == Vask::PlacementType::FtRestartSecondary) {
      countLimit = settings._teskOptions.maxFtVmRestartCount;
   }

   out = RetryDecision();
   out.delaySeconds = settings._retryDelaySeconds;
   out.maxDelaySeconds = settings._retryDelayMaxSeconds;

   if (periodLimit > 0 && _repository->GetSecondsSinceFirstAttempt(vmId) > periodLimit) {
      LogPlacement(kLogInfo, "Vm %1 reaches max retry period %2 secs", vmId, periodLimit);
      out.remove = true;
      return;
   }

   const FaultRule *rule = FindFaultRule(faultName);
   if (rule != nullptr) {
      switch (*rule) {
      case FaultRule::kBackoff:
         out.withBackoff = true;
         out.delaySeconds = settings._initialExpBackOffSeconds;
         break;
      case FaultRule::kGiveUp:
         out.remove = true;
         break;
      case FaultRule::kUncounted:
         out.countAttempt = false;
         break;
      case FaultRule::kAbort:
         LogPlacement(kLogInfo, "Aborting failover for %1", vmId);
         out.remove = true;
         out.unprotect = true;
         break;
      }
   } else if (pelvoVms.count(vmId) != 0) {
      // The storage may be what failed, so the attempt is not held against the VM.
      out.countAttempt = false;
      if (ftVms.count(vmId) != 0) {
         out.withBackoff = true;
         out.delaySeconds = settings._initialExpBackOffSeconds;
      } else {
         out.awaitPelvo = true;
      }
   }

   // The history holds the failed attempt itself.
   if (countLimit > 0 && out.countAttempt && _repository->GetAttemptCount(vmId) >= countLimit) {
      LogPlacement(kLogInfo, "Vm %1 reaches max retry count %2", vmId, countLimit);
      out.remove = true;
      out.maxCountReached = true;
   }
}

void PlacementManagerImpl::ProcessExecutionUpdates(Vask::PlacementType type, const std::string &reportingHost,
                                                   const FailedVms &failedVms, const std::string &opId) {
   LogPlacement(kLogVerbose, "Reset state for %1 vms (opID=[%2])", failedVms.size(), opId);

   // The inventory takes its own lock: ask it before ours are held.
   std::unordered_set<std::string> vmIds;
   for (const auto &[vmId, fault] : failedVms) {
      vmIds.insert(vmId);
   }
   std::unordered_set<std::string> pelvoVms;
   std::unordered_set<std::string> ftVms;
   Brask::Ref<Inventory::InventoryManagerImpl> inventory = Inventory::InventoryManagerImpl::GetInstance();
   inventory->GetVmsOnPelvoDatastores(vmIds, pelvoVms);
   inventory->GetFtVmIds(vmIds, ftVms);

   std::vector<std::string> unprotect;
   {
      ZarvMutexHold requestHold(_requestLock.GetPtr());
      ZarvMutexHold configHold(_configLock.GetPtr());
      std::unordered_set<std::string> removal;
      for (const auto &[vmId, fault] : failedVms) {
         // A stale report (another host, an attempt already ended, no record) neither counts against
         // the VM's limits nor gives it up.
         if (!_repository->AcceptsUpdate(vmId, reportingHost)) {
            continue;
         }
         RetryDecision decision;
         DecideRetry(type, vmId, pelvoVms, ftVms, fault, decision);
         if (decision.remove) {
            LogPlacement(kLogVerbose, "Remove %1", vmId);
            removal.insert(vmId);
            if (decision.maxCountReached) {
               PostMaxRestartEvent(type, vmId);
            }
            if (decision.unprotect) {
               LogPlacement(kLogInfo, "Scheduling unprotect request for vm %1", vmId);
               unprotect.push_back(vmId);
            }
            continue;
         }
         VmState newState = decision.awaitPelvo ? AWAITING_PELVO_VM_CHG : TO_BE_PLACED;
         bool updated = _repository->UpdateExecution(vmId, reportingHost, newState, fault, decision.countAttempt,
                                                     decision.withBackoff, static_cast<int32_t>(decision.delaySeconds),
                                                     static_cast<int32_t>(decision.maxDelaySeconds));
         if (!updated) {
            continue;
         }
         if (decision.awaitPelvo) {
            LogPlacement(kLogInfo, "Vm %1 will be retried when a Pelvo accessibility change occurs", vmId);
         } else {
            LogPlacement(kLogInfo, "Vm %1 will be retried %2 backoff, after a failure at host %3, delay = %4 secs",
                         vmId, decision.withBackoff ? "with" : "without", reportingHost, decision.delaySeconds);
         }
      }

      Brask::Ref<PlacementManagerImpl> self(this);
      Brask::Ref<Brask::System::ScheduledItem> item;
      ZarvUtil_ScheduleTimerWrapper([self, removal = std::move(removal)] { self->RemoveVmRecords(removal); },
                                    static_cast<int64_t>(_settings->_delayRecordRemovalSeconds) * kSecond, item, false);
      _failedExecutionSinceEvaluation = true;
   }

   if (!unprotect.empty()) {
      inventory->QueueUnprotectRequests(unprotect);
   }
}

}  // namespace Placement
}  // namespace Vask
