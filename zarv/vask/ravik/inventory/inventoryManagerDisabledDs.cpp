// Datastores the management server asked this host to stop using, the cluster manager's lock
// states as datastore records, the VMs whose power-off file is retried, the end of FT marks and
// the VM snapshot requests these ask for.

#include <algorithm>

#include "lib/misc/verify.h"
#include "tamsk/lib/brask/system/clock.h"
#include "tamsk/tamskTypes.h"
#include "zarv/vask/ravik/interfaces/clusterManager.h"
#include "zarv/vask/ravik/inventory/inventoryManager.h"
#include "zarv/common/workItems.h"

namespace Vask {
namespace Inventory {

using Brask::Ref;
using Brask::Service::kLogError;
using Brask::Service::kLogInfo;
using Brask::Service::kLogVerbose;
using Brask::Service::Log;
using Notifications::DsStateChange;

namespace {

// A mark that nobody clears ends after 900 s. This is three times the release budget, so the timer
// does not normally fire while the disabling call is still waiting.
constexpr int64_t kReenableDelayMicros = 900LL * 1000 * 1000;
// 300 s, shared by the wait for the release and the heartbeat polls after it.
constexpr int64_t kReleaseBudgetMicros = 300LL * 1000 * 1000;
constexpr int64_t kSettleMicros = 1000 * 1000;
constexpr int kHeartbeatPolls = 5;

// The records the inventory makes itself: marked-set datastores, no head partition.
Ref<DsStateChange> OwnChange(const std::string &id, uint32_t changeType) {
   return Ref<DsStateChange>(new DsStateChange(id, changeType, 0, std::nullopt));
}

bool IsHeartbeatDatastore(const std::string &id) {
   Ref<Cluster::ClusterManager> manager = Cluster::ClusterManager::Get();
   // Without a cluster manager no datastore counts as used for heartbeating, so a release alone is
   // then enough.
   return manager && manager->IsHeartbeatDatastore(id);
}

}  // namespace

InventoryManagerImpl::DisabledDatastore::DisabledDatastore(const std::string &id) {
   // The slashes of the id become dashes in the mutex name: /dunmar/volumes/ds1 gives
   // DisabledDsLock#-dunmar-volumes-ds1.
   std::string name = "DisabledDsLock#" + id;
   std::replace(name.begin(), name.end(), '/', '-');
   release = new ZarvMutex(name, 2);
}

// Does not return: it fills in the fault and throws it. The call that did the disabling and those
// that waited for it both use it, so they report the same host and datastore. hostId is empty if
// there was no cluster manager to ask.
void InventoryManagerImpl::ThrowQuiesceFailed(const std::string &id, const std::string &hostId,
                                              const std::string &dsMoId) {
   Ref<Tamsk::Fault::QuiesceDatastoreIOForHAFailed> fault(new Tamsk::Fault::QuiesceDatastoreIOForHAFailed());
   fault->type = Pektra::GetManagedType<Tamsk::Datastore>()->GetName();
   fault->name = id;
   Pektra::MoRef::Get(fault->host, Pektra::GetManagedType<Tamsk::HostSystem>(), hostId);
   fault->hostName = hostId;
   Pektra::MoRef::Get(fault->ds, Pektra::GetManagedType<Tamsk::Datastore>(), dsMoId);
   fault->dsName = id;
   throw Tamsk::Fault::QuiesceDatastoreIOForHAFailed::Exception(fault.GetPtr());
}

// Publishes the outcome and wakes the calls waiting on the entry. The call that made the entry has
// to come through here on each way out, as the others loop until settled is set. All fields change
// under the release mutex, so a waiter sees them together.
void InventoryManagerImpl::SettleDisable(DisabledDatastore &entry, bool failed, const std::string &hostId,
                                         const std::string &dsMoId) {
   ZarvMutexHold hold(entry.release.GetPtr());
   entry.settled = true;
   entry.failed = failed;
   entry.hostId = hostId;
   entry.dsMoId = dsMoId;
   entry.release->Broadcast();
}

// The first call for an id makes the entry, queues the DISABLED record and waits for the release;
// calls that find the entry share its outcome. A normal return means the datastore was released or
// is not mounted here, and the mark stays. On failure the mark is removed and the fault is thrown.
// It can block for about 300 s.
void InventoryManagerImpl::SetDatastoreDisabled(const std::string &id) {
   Brask::Service::Logger *logger = InvtLogger();
   Ref<DisabledDatastore> entry;
   bool disabledBefore = false;
   {
      ZarvMutexHold hold(_disabledDsLock.GetPtr());
      auto found = _disabledDatastores.find(id);
      if (found != _disabledDatastores.end()) {
         entry = found->second;
         disabledBefore = true;
      } else {
         entry = new DisabledDatastore(id);
         // Entry and timer are stored under one hold of the lock, so ClearDatastoreDisabled finds
         // both or neither. A repeated call does not extend the timer.
         _disabledDatastores[id] = entry;
         Ref<Brask::System::ScheduledItem> timer;
         ZarvUtil_ScheduleTimerWrapper([id] { InventoryManagerImpl::GetInstance()->ClearDatastoreDisabled(id); },
                                       kReenableDelayMicros, timer, true);
         _disabledDsTimers[id] = timer;
         if (logger->level >= kLogInfo) {
            Log(logger, kLogInfo, "Mark datastore (%1) disabled", id);
         }
      }
   }
   if (disabledBefore) {
      // The release is confirmed only once the disabling call has ended, and that call may still
      // fail and re-enable the datastore: wait for it and share its outcome.
      bool failed = false;
      std::string hostId;
      std::string dsMoId;
      {
         ZarvMutexHold hold(entry->release.GetPtr());
         if (entry->settled && logger->level >= kLogInfo) {
            Log(logger, kLogInfo, "Datastore (%1) is already disabled. Do nothing", id);
         }
         while (!entry->settled) {
            // Wakes at least once a second to look at settled again; the loop also covers wake-ups
            // caused by a release, which broadcasts on the same mutex.
            entry->release->Wait(1000);
         }
         failed = entry->failed;
         hostId = entry->hostId;
         dsMoId = entry->dsMoId;
      }
      if (failed) {
         // Thrown after the release mutex is let go, from the values copied under it.
         ThrowQuiesceFailed(id, hostId, dsMoId);
      }
      return;
   }

   std::string dsMoId;
   bool mounted = false;
   {
      ZarvMutexHold hold(_lock.GetPtr());
      auto found = _datastores.find(id);
      // A datastore known only through other hosts has nothing to release here, so the mount on
      // the local host decides.
      if (found != _datastores.end() && found->second->hosts.count(GetLocalHostId()) != 0) {
         mounted = true;
         dsMoId = found->second->hostMoId;
      }
   }
   if (!mounted) {
      if (logger->level >= kLogInfo) {
         Log(logger, kLogInfo, "Datastore (%1) does not exist or is not mounted to the local host", id);
      }
      // Settled as a success although nothing was released. The mark stays, so the datastore
      // counts as disabled until it is cleared or the timer ends it.
      SettleDisable(*entry, false, std::string(), std::string());
      return;
   }

   std::string hostId;
   if (Ref<Cluster::ClusterManager> manager = Cluster::ClusterManager::Get()) {
      manager->GetHostId(hostId);
   }
   Brask::System::Clock &clock = Brask::System::GetClock();
   auto sleep = [this](int64_t micros) {
      if (_neighbours.sleep) {
         _neighbours.sleep(micros);
      } else {
         Brask::System::SleepOnClock(micros);
      }
   };
   int64_t t0 = 0;
   bool released = false;
   {
      ZarvMutexHold hold(entry->release.GetPtr());
      // Queued under the release mutex: a release the record itself causes is reported only once
      // this call waits.
      const uint64_t seen = entry->releases;
      QueueDsChanges({OwnChange(id, DsStateChange::DISABLED)});
      t0 = clock.MonotonicMicros();
      for (;;) {
         // A counter rather than a flag: a release from before this call does not count, and a
         // wake-up without a release just goes round the loop again.
         if (entry->releases != seen) {
            released = true;
            break;
         }
         // Measured from t0 each time, so wake-ups do not stretch the budget.
         const int64_t left = t0 + kReleaseBudgetMicros - clock.MonotonicMicros();
         if (left <= 0) {
            break;
         }
         // A wait of 0 ms would have no limit.
         entry->release->Wait(std::max<int64_t>(1, (left + 999) / 1000));
      }
   }
   bool freed = false;
   if (!released) {
      if (logger->level >= kLogInfo) {
         Log(logger, kLogInfo, "Timeout waiting for datastore (%1) to be released", id);
      }
   } else if (!IsHeartbeatDatastore(id)) {
      freed = true;
   } else {
      if (logger->level >= kLogInfo) {
         Log(logger, kLogInfo, "Need to wait for datastore (%1) freed from heartbeating", id);
      }
      const int64_t elapsed = clock.MonotonicMicros() - t0;
      // Five sleeps of 1, 2, 4, 8 and 16 steps add up to 31, so they fill what is left of the
      // budget. If the release took 21 s, 279 s remain and the step is 9 s: the sleeps are 9, 18,
      // 36, 72 and 144 s.
      int64_t step = (kReleaseBudgetMicros - elapsed) / 31;
      // With the budget used up or less than 31 microseconds left there is no poll, and the call
      // fails as still in use.
      if (elapsed < kReleaseBudgetMicros && step > 0) {
         for (int poll = 0; poll < kHeartbeatPolls && !freed; ++poll) {
            if (!IsHeartbeatDatastore(id)) {
               freed = true;
            } else {
               sleep(step);
               step *= 2;
            }
         }
      }
      if (!freed && logger->level >= kLogInfo) {
         Log(logger, kLogInfo, "Datastore (%1) still used for HB", id);
      }
   }
   if (freed) {
      sleep(kSettleMicros);
      SettleDisable(*entry, false, std::string(), std::string());
      return;
   }
   // The mark goes before the failure is published. A call arriving in between starts a fresh
   // attempt and does not join the failed one; the local reference keeps the erased entry alive
   // for SettleDisable and the waiters.
   ClearDatastoreDisabled(id);
   SettleDisable(*entry, true, hostId, dsMoId);
   ThrowQuiesceFailed(id, hostId, dsMoId);
}

// Called by the timer, by a failed disable, or from outside. Only the call that removes the mark
// queues the ENABLED record, so a second one does nothing.
void InventoryManagerImpl::ClearDatastoreDisabled(const std::string &id) {
   Brask::Service::Logger *logger = InvtLogger();
   {
      ZarvMutexHold hold(_disabledDsLock.GetPtr());
      auto found = _disabledDatastores.find(id);
      if (found == _disabledDatastores.end()) {
         if (logger->level >= kLogInfo) {
            Log(logger, kLogInfo, "Datastore (%1) not disabled. Do nothing", id);
         }
         return;
      }
      auto timer = _disabledDsTimers.find(id);
      if (timer != _disabledDsTimers.end()) {
         if (timer->second) {
            timer->second->Cancel();
         }
         _disabledDsTimers.erase(timer);
      }
      _disabledDatastores.erase(found);
   }
   if (logger->level >= kLogInfo) {
      Log(logger, kLogInfo, "Unmark datastore (%1) as disabled", id);
   }
   // Queued after the lock is released, so the mark is already gone when the record is processed.
   QueueDsChanges({OwnChange(id, DsStateChange::ENABLED)});
   if (logger->level >= kLogInfo) {
      Log(logger, kLogInfo, "Generate DsStateChange for datastore (%1) as ENABLED", id);
   }
}

// Reports a release to the call waiting in SetDatastoreDisabled. For a datastore that is not
// marked it does nothing beyond the log line.
void InventoryManagerImpl::NotifyDatastoreLock(const std::string &id) {
   Brask::Service::Logger *logger = InvtLogger();
   if (logger->level >= kLogInfo) {
      Log(logger, kLogInfo, "Notify datastore (%1) locally", id);
   }
   Ref<DisabledDatastore> entry;
   {
      ZarvMutexHold hold(_disabledDsLock.GetPtr());
      auto found = _disabledDatastores.find(id);
      if (found == _disabledDatastores.end() || !found->second) {
         return;
      }
      // The reference keeps the entry usable after the map's lock is let go, even if the mark is
      // cleared meanwhile. The two mutexes are thus not held together.
      entry = found->second;
   }
   ZarvMutexHold hold(entry->release.GetPtr());
   // Raised under the mutex the waiter checks it with, so the waiter cannot miss it between its
   // check and its wait.
   ++entry->releases;
   entry->release->Broadcast();
   if (logger->level >= kLogInfo) {
      Log(logger, kLogInfo, "Notify lock on the disabled datastore (%1)", id);
   }
}

bool InventoryManagerImpl::IsDatastoreDisabled(const std::string &id) {
   ZarvMutexHold hold(_disabledDsLock.GetPtr());
   return _disabledDatastores.count(id) != 0;
}

// Turns each lock state into a datastore record and queues them as one list, in the order of the
// ids. With LockedByThisHost for ds1 and LockNone for ds2, the list holds one LOCKED record for
// ds1.
void InventoryManagerImpl::SetDatastoreLockState(const std::map<std::string, uint32_t> &states) {
   Brask::Service::Logger *logger = InvtLogger();
   std::vector<Ref<DsStateChange>> changes;
   for (const auto &[id, state] : states) {
      if (logger->level >= kLogVerbose) {
         Log(logger, kLogVerbose, "Lock state change to %1 for datastore %2", state, id);
      }
      uint32_t changeType = 0;
      switch (state) {
      case Cluster::ClusterManager::kLockNone:
         if (logger->level >= kLogVerbose) {
            Log(logger, kLogVerbose, "Ignoring lockstate change(%1) on datastore(%2)", state, id);
         }
         // Continues the loop over the states, not the switch, so no record is made for this
         // datastore.
         continue;
      case Cluster::ClusterManager::kLockedByThisHost:
         changeType = DsStateChange::LOCKED;
         break;
      case Cluster::ClusterManager::kLockedByOtherHost:
         changeType = DsStateChange::LOCKED_REMOTELY;
         break;
      case Cluster::ClusterManager::kUnlocked:
         changeType = DsStateChange::UNLOCKED;
         break;
      case Cluster::ClusterManager::kLockError:
         changeType = DsStateChange::LOCKED_ERROR;
         break;
      default:
         // A state outside the five above is a programming error, not input to be skipped.
         NOT_REACHED();
      }
      changes.push_back(OwnChange(id, changeType));
   }
   QueueDsChanges(changes);
}

// --- Retried power-off files, FT marks, snapshot requests ---

void InventoryManagerImpl::AddRetryCreatePowerOff(const std::string &vmId) {
   Brask::Service::Logger *logger = InvtLogger();
   ZarvMutexHold hold(_lock.GetPtr());
   // insert reports whether the id is new; a duplicate leaves the set as it was and is logged as
   // an error.
   if (_retryCreatePowerOffVms.insert(vmId).second) {
      if (logger->level >= kLogVerbose) {
         Log(logger, kLogVerbose, "Adding vm %1 to retryCreatePowerOff set", vmId);
      }
   } else if (logger->level >= kLogError) {
      Log(logger, kLogError, "Vm %1 already in retryCreatePowerOff set", vmId);
   }
}

void InventoryManagerImpl::RemoveRetryCreatePowerOff(const std::string &vmId) {
   size_t erased = 0;
   // The VM state apply calls it with the lock held.
   if (_lock->IsLockedByCurrentThread()) {
      // The caller's hold already covers the set, so the mutex is not taken a second time.
      erased = _retryCreatePowerOffVms.erase(vmId);
   } else {
      ZarvMutexHold hold(_lock.GetPtr());
      erased = _retryCreatePowerOffVms.erase(vmId);
   }
   // Nothing was waiting for a retry, so no snapshot is requested either.
   if (erased == 0) {
      return;
   }
   Brask::Service::Logger *logger = InvtLogger();
   if (logger->level >= kLogVerbose) {
      Log(logger, kLogVerbose, "Removing vm %1 from retryCreatePowerOff set", vmId);
   }
   QueueVmSnapshotRequest(Ref<Notifications::VmSnapshotRequest>(new Notifications::VmSnapshotRequest(vmId)));
}

bool InventoryManagerImpl::IsMarkedFT(const std::string &vmId) {
   // The VM state apply asks with the lock held.
   if (_lock->IsLockedByCurrentThread()) {
      return _ftMarks.count(vmId) != 0;
   }
   ZarvMutexHold hold(_lock.GetPtr());
   return _ftMarks.count(vmId) != 0;
}

// Asks for a snapshot whether or not the VM was marked. The lock is dropped before the request is
// queued, and there is no check for a lock already held, as IsMarkedFT has.
void InventoryManagerImpl::MarkFTDone(const std::string &vmId) {
   {
      ZarvMutexHold hold(_lock.GetPtr());
      CancelFtMark(vmId);
   }
   QueueVmSnapshotRequest(Ref<Notifications::VmSnapshotRequest>(new Notifications::VmSnapshotRequest(vmId)));
}

// Hands the request to the update queue and returns, so callers that hold the inventory lock do
// not process it themselves.
void InventoryManagerImpl::QueueVmSnapshotRequest(const Ref<Notifications::VmSnapshotRequest> &request) {
   // Captured by the task, so the manager stays alive until the request has run.
   Ref<InventoryManagerImpl> self(this);
   _updateQueue->Enqueue([self, request] {
      if (self->_neighbours.processVmSnapshotRequest) {
         self->_neighbours.processVmSnapshotRequest(request);
      } else {
         self->ProcessVmSnapshotRequest(request);
      }
   });
}

}  // namespace Inventory
}  // namespace Vask
