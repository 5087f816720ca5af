// The cluster manager's datastore table: the inventory's datastore and VM changes applied on the
// main loop, the accessible datastore count that the election reads as this host's goodness, and
// the datastore section of the state dump.

#include <string>
#include <vector>

#include "tamsk/lib/brask/main/formatter.h"
#include "tamsk/lib/brask/main/writer.h"
#include "tamsk/lib/brask/system/clock.h"
#include "vask/vaskTypes.h"
#include "zarv/common/zarvConfig.h"
#include "zarv/common/agentUtil.h"
#include "zarv/vask/ravik/cluster/clusterDatastore.h"
#include "zarv/vask/ravik/cluster/clusterElection.h"
#include "zarv/vask/ravik/cluster/clusterManagerImpl.h"
#include "zarv/vask/ravik/cluster/clusterManagerLog.h"
#include "zarv/vask/ravik/interfaces/clusterNotifications.h"
#include "zarv/vask/ravik/cluster/clusterSettings.h"
#include "zarv/vask/ravik/cluster/clusterSlave.h"
#include "zarv/vask/ravik/inventory/hostStateChange.h"

using Brask::Service::kLogError;
using Brask::Service::kLogInfo;
using Brask::Service::kLogVerbose;
using Brask::Service::kLogWarning;

namespace Vask {
namespace Cluster {

namespace {

using DsChange = Notifications::DsStateChange;

// Monotonic time in microseconds, so a step of the wall clock can neither stretch nor cut short
// the processing budget.
int64_t NowMicros() { return Brask::System::GetMonotonicMicros(); }

// The kind table: what the cluster manager does with each kind of datastore item.
enum class DsAction { kRemove, kAdd, kProperty, kIgnore };

// Lock reports share kProperty with accessibility changes because only their accessible value is
// used here. A kind that is not listed falls to kIgnore and leaves the table alone.
DsAction ActionOf(uint32_t kind) {
   switch (kind) {
   case DsChange::kRemoved0:
   case DsChange::kRemoved:
   case DsChange::kDisabled:
      return DsAction::kRemove;
   case DsChange::kAdded:
      return DsAction::kAdd;
   case DsChange::kLocked:
   case DsChange::kLockedRemotely:
   case DsChange::kLockedError:
   case DsChange::kAccessibilityChanged:
      return DsAction::kProperty;
   default:
      return DsAction::kIgnore;
   }
}

// An item without a mount host speaks of this host, and so does one that names this host's own id.
// AddDatastore reaches the same answer by putting hostId in place of an empty mount host.
bool IsLocalItem(const ClusterManagerImpl::DsItem &item, const std::string &hostId) {
   return item.mountHost.empty() || item.mountHost == hostId;
}

}  // namespace

namespace {

// Makes one queue entry per change rather than one per batch, so that the time budget can stop
// between two changes of the same batch. The member pointer picks which field of the entry is
// filled.
template <class T>
void Wrap(const Notifications::Notification<T> *notification,
          Brask::Ref<T> ClusterManagerImpl::DsVmNotification::*field,
          std::list<Brask::Ref<ClusterManagerImpl::DsVmNotification>> &out) {
   for (const auto &change : notification->changes) {
      Brask::Ref<ClusterManagerImpl::DsVmNotification> queued(new ClusterManagerImpl::DsVmNotification());
      (queued.GetPtr()->*field) = change;
      out.push_back(queued);
   }
}

}  // namespace

// The main loop sees the pending flag on its next pass; nobody is woken for it.
void ClusterManagerImpl::Handle(const Notifications::Notification<Notifications::DsStateChange> *notification) {
   std::list<Brask::Ref<DsVmNotification>> queued;
   Wrap(notification, &DsVmNotification::dsChange, queued);
   QueueDsVmNotifications(queued);
}

// The announcer's batch may live on its stack: the queued one is a copy.
void ClusterManagerImpl::Handle(const Notifications::Notification<Notifications::VmStateChange> *notification) {
   // Unlike datastore changes, a VM batch stays a single entry: whether it is a full list is a
   // property of the whole batch, and the power-on list must be given all of it at once.
   std::list<Brask::Ref<DsVmNotification>> queued{Brask::MakeRef<DsVmNotification>()};
   queued.front()->vmBatch = Brask::MakeRef<Notifications::Notification<Notifications::VmStateChange>>(
      notification->changes.cbegin(), notification->changes.cend());
   // The constructor takes only the changes, so this field has to be carried over by hand. A full
   // VM list is marked through it, and without the copy it would be applied as a partial one.
   queued.front()->vmBatch->reserved = notification->reserved;
   QueueDsVmNotifications(queued);
}

void ClusterManagerImpl::QueueDsVmNotifications(std::list<Brask::Ref<DsVmNotification>> &queued) {
   // Nothing to queue, so the flag stays down and the next pass does not take the lock for
   // nothing.
   if (queued.empty()) {
      return;
   }
   ZarvMutexHold hold(_changeListLock.GetPtr());
   // Splicing moves the nodes without copying, which keeps the lock hold short, and leaves the
   // caller's list empty.
   _dsVmNotifications.splice(_dsVmNotifications.end(), queued);
   // Raised under the same lock as the splice, so that the flag and the list cannot disagree for
   // whoever holds the lock.
   _dsVmPending.store(1);
}

// A burst of inventory changes must not stall the role and slave handling of the pass, so the
// budget is checked before each notification and the rest waits, in order, for the next pass.
void ClusterManagerImpl::ProcessDsVmNotifications() {
   // Spares an idle pass the lock. A change queued just after this test is not lost, since its
   // flag stays up for the next pass.
   if (_dsVmPending.load() == 0) {
      return;
   }
   std::list<Brask::Ref<DsVmNotification>> pending;
   {
      // The whole queue is taken and the flag lowered in one hold. Were the flag lowered after the
      // lock is released, it could wipe out the flag of a change queued in between, which would
      // then wait until something else was queued.
      ZarvMutexHold hold(_changeListLock.GetPtr());
      pending.swap(_dsVmNotifications);
      _dsVmPending.store(0);
   }
   std::string hostId;
   {
      // The id is copied so that the host list lock is not held while changes are applied, and the
      // whole pass works with one id.
      ZarvMutexHold hold(_hostListLock.GetPtr());
      hostId = _hostId;
   }
   const int64_t budget = GetClusterSettings().maxNotificationProcessingTime;
   const int64_t start = NowMicros();
   while (!pending.empty()) {
      const int64_t elapsed = NowMicros() - start;
      // The first notification is measured at about zero, and one that has begun is never cut
      // short. With a budget of 250000 and 200000 per add, the checks see 0, 200000 and 400000:
      // two adds run and the third is deferred.
      if (elapsed > budget) {
         LogCluster(kLogVerbose, "Spent %1 microseconds processing DsVm notifications - deferring %2 more", elapsed,
                    pending.size());
         ZarvMutexHold hold(_changeListLock.GetPtr());
         // Put back at the front, because newer changes may have been queued meanwhile. If a
         // deferred add of a datastore went behind its newer removal, the datastore would end up
         // in the table.
         _dsVmNotifications.splice(_dsVmNotifications.begin(), pending);
         _dsVmPending.store(1);
         return;
      }
      Brask::Ref<DsVmNotification> next = pending.front();
      pending.pop_front();
      if (next->dsChange) {
         ProcessDsStateChange(next->dsChange.GetPtr(), hostId);
      } else if (next->vmBatch) {
         ProcessVmStateChange(*next->vmBatch);
      }
   }
}

// Applies the items in order, then for a full list sweeps out what it did not name, and last tells
// the election. Runs without the cluster lock, which is taken only around the steps that need it.
void ClusterManagerImpl::ProcessDsStateChange(Notifications::DsStateChange *change, const std::string &hostId) {
   if (change->fullList) {
      // Must rise before the items are applied, since AddDatastore stamps each path with the
      // current generation. Going from 4 to 5, the datastores added by this list carry 5, and
      // those still at 4 are swept below.
      ++_dsGeneration;
   }
   bool localChange = false;
   // The inventory announces single records as well as batches. A full list is always a batch,
   // and an empty one names no datastore at all rather than one without a path.
   const std::vector<DsItem> items = change->fullList ? change->items : change->AsItems();
   for (const DsItem &item : items) {
      switch (ActionOf(item.kind)) {
      case DsAction::kRemove:
         localChange = localChange || item.mountHost.empty();
         RemoveDatastore(item, hostId);
         break;
      case DsAction::kAdd:
         localChange = localChange || item.mountHost.empty();
         AddDatastore(item, hostId);
         break;
      case DsAction::kProperty: {
         // A report that does not state the accessibility has nothing to apply; it is not read as
         // inaccessible, as an add would be.
         if (!item.accessible.has_value()) {
            break;
         }
         Brask::Ref<ClusterDatastore> datastore = FindDatastore(item.path);
         if (!datastore) {
            LogCluster(kLogVerbose, "Couldn't find datastore %1 for property change", item.path);
            break;
         }
         const bool accessible = *item.accessible;
         if (item.mountHost.empty()) {
            // The count follows the datastore's own state, so that a lock report repeating the
            // accessibility, or one for a datastore not mounted here, leaves it alone.
            localChange = true;
            // Both states are read before SetMountedLocally overwrites them; the count moves only
            // on the difference between old and new.
            const bool mounted = datastore->IsMountedLocally();
            const bool wasAccessible = datastore->IsAccessibleLocally();
            if (mounted) {
               datastore->SetMountedLocally(true, accessible);
            }
            if (!accessible) {
               DisableHBDatastore(item.path);
               if (wasAccessible) {
                  DecrementAccessibleDatastoreCount();
               }
            } else {
               EnableHBDatastore(item.path);
               // The mounted test matters because an unmounted datastore's local state is not
               // updated above: it would look newly accessible at every report and be counted
               // again each time.
               if (mounted && !wasAccessible) {
                  _accessibleDatastoreCount.fetch_add(1);
               }
            }
         } else {
            ZarvMutexHold hold(_clusterLock.GetPtr());
            auto slave = _slaves.find(item.mountHost);
            if (slave != _slaves.end() && slave->second) {
               datastore->AddRemoteMountHost(slave->second.GetPtr(), accessible);
            }
         }
         break;
      }
      case DsAction::kIgnore:
         break;
      }
   }
   if (change->fullList) {
      // Collected first and deleted afterwards, because DeleteDatastore erases from _datastores,
      // which would invalidate the loop's iterator. The references also keep the objects alive
      // through the deletion.
      std::vector<Brask::Ref<ClusterDatastore>> stale;
      {
         ZarvMutexHold hold(_clusterLock.GetPtr());
         for (const auto &[path, object] : _datastores) {
            auto stamp = _datastoreGenerations.find(path);
            // A path without a stamp counts as stale too. Only adds write stamps, so a property
            // item in a full list does not save its datastore.
            if (stamp == _datastoreGenerations.end() || stamp->second != _dsGeneration) {
               if (auto *datastore = dynamic_cast<ClusterDatastore *>(object.GetPtr())) {
                  LogCluster(kLogVerbose, "Deleting old datastore %1", path);
                  stale.emplace_back(datastore);
               }
            }
         }
         for (const auto &datastore : stale) {
            DeleteDatastore(datastore);
         }
      }
   }
   // Told once, after the whole change, so the election reads the final count rather than a value
   // halfway through. It is told even if the count came out the same.
   if (localChange && _election) {
      _election->UpdateDatastoreCount();
   }
}

// Turns away unwanted items first, then finds or creates the datastore, adjusts the count, stamps
// the path, and only at the end records the mount. The early returns leave no trace, not even a
// stamp.
void ClusterManagerImpl::AddDatastore(const DsItem &item, const std::string &hostId) {
   const std::string &mountHost = item.mountHost.empty() ? hostId : item.mountHost;
   LogCluster(kLogInfo, "Adding Datastore : path=%1 mountHost=%2 type=%3 accessible=%4", item.path, mountHost,
              item.type ? std::to_string(*item.type) : std::string("<unset>"),
              item.accessible.value_or(false) ? "true" : "false");
   const bool local = mountHost == hostId;
   Brask::Ref<ClusterSlave> slave;
   if (!local) {
      if (GetElectionState() != ClusterElection::kMaster) {
         LogCluster(kLogVerbose, "Ignoring remote datastore when !master");
         return;
      }
      {
         // Held for the lookup only; the reference keeps the slave alive once the lock is
         // released.
         ZarvMutexHold hold(_clusterLock.GetPtr());
         auto found = _slaves.find(mountHost);
         if (found != _slaves.end()) {
            slave = found->second;
         }
      }
      if (!slave) {
         LogCluster(kLogVerbose, "Can't find host %1 while adding datastore", mountHost);
         return;
      }
      if (slave->GetState() != kSlaveLive) {
         LogCluster(kLogVerbose, "Host %1 isn't alive while adding datastore", mountHost);
         return;
      }
   } else if (ZarvConfig::GetBool(false, "ravik.forceRemoteDatastore")) {
      LogCluster(kLogVerbose, "Skipping local datastore %1", item.path);
      return;
   }

   const bool accessible = item.accessible.value_or(false);
   Brask::Ref<ClusterDatastore> datastore = FindDatastore(item.path);
   if (!datastore) {
      LogCluster(kLogInfo, "Adding %1 datastore %2", local ? "local" : "remote", item.path);
      datastore = Brask::Ref<ClusterDatastore>(
         new ClusterDatastore(*this, item.path, item.type.value_or(0), item.headPartition.value_or(std::string())));
      // Host states decide when a Pelvo datastore's VMs are looked at again; the listener list
      // holds the datastore until it is deleted.
      if (datastore->GetType() == ClusterDatastore::kPelvo) {
         Notifications::AddListener<Notifications::HostStateChange>(datastore.GetPtr());
      }
      {
         // The datastore enters the table and takes over its waiting protection list in one hold,
         // so no other holder of the lock finds the datastore listed while its protected VMs are
         // still parked in _protectedVmMap.
         ZarvMutexHold hold(_clusterLock.GetPtr());
         _datastores[item.path] = Brask::Ref<Brask::Object>(datastore.GetPtr());
         auto pendingList = _protectedVmMap.find(item.path);
         if (pendingList != _protectedVmMap.end()) {
            datastore->NewDovcProtectList(pendingList->second.GetPtr());
            _protectedVmMap.erase(pendingList);
         } else if (_vmMetadata && _vmMetadata->protectionList) {
            // No list was waiting, yet protection metadata is loaded: an empty list marked full,
            // at the metadata's version, tells the datastore that no VM on it is protected, as
            // opposed to not knowing.
            Brask::Ref<DovcProtectList> empty(new DovcProtectList());
            empty->full = true;
            empty->version = _vmMetadata->version;
            datastore->NewDovcProtectList(empty.GetPtr());
         }
      }
      if (!local) {
         datastore->SetLastAcquireTryTime(static_cast<uint64_t>(NowMicros()));
      } else if (accessible) {
         _accessibleDatastoreCount.fetch_add(1);
      }
   } else if (local) {
      // Compares against the state from before this add, which is why SetMountedLocally comes
      // last. A second accessible add goes from true to true and leaves the count at 1; a
      // datastore known only through slaves goes from false to true and adds one.
      const bool wasAccessible = datastore->IsAccessibleLocally();
      if (accessible && !wasAccessible) {
         _accessibleDatastoreCount.fetch_add(1);
      } else if (!accessible && wasAccessible) {
         DecrementAccessibleDatastoreCount();
      }
   }
   {
      ZarvMutexHold hold(_clusterLock.GetPtr());
      // Stamped for repeated adds as well as new ones; otherwise a datastore that the full list
      // names again would be swept as stale.
      _datastoreGenerations[item.path] = _dsGeneration;
   }
   if (!item.accessible.has_value()) {
      LogCluster(kLogWarning,
                 "Add datastore change for %1 doesn't have accessibility property set - defaulting to inaccessible",
                 item.path);
   }
   if (accessible) {
      Notifications::Announce(new Notifications::CompatListChange());
      if (local) {
         EnableHBDatastore(item.path);
      }
   }
   if (local) {
      datastore->SetMountedLocally(true, accessible);
   } else {
      datastore->AddRemoteMountHost(slave.GetPtr(), accessible);
   }
}

void ClusterManagerImpl::RemoveDatastore(const DsItem &item, const std::string &hostId) {
   LogCluster(kLogInfo, "Received datastore removal notification path=%1", item.path);
   Brask::Ref<ClusterDatastore> datastore = FindDatastore(item.path);
   if (!datastore) {
      LogCluster(kLogInfo, "Invoke DatastoreUnlockedLocally for removal notification path=%1", item.path);
      // The path may be out of the table while a local lock is still recorded for it, so the
      // removal is passed on even without an object.
      DatastoreUnlockedLocally(item.path);
      return;
   }
   if (IsLocalItem(item, hostId)) {
      LogCluster(kLogVerbose, "SetMountedLocally to false for path=%1", item.path);
      // Has to be asked before SetMountedLocally clears the state, or the count would keep a
      // datastore that is gone.
      if (datastore->IsAccessibleLocally()) {
         DecrementAccessibleDatastoreCount();
      }
      datastore->SetMountedLocally(false, false);
   } else {
      Brask::Ref<ClusterSlave> slave;
      {
         ZarvMutexHold hold(_clusterLock.GetPtr());
         auto found = _slaves.find(item.mountHost);
         if (found != _slaves.end()) {
            slave = found->second;
         }
      }
      if (slave) {
         LogCluster(kLogVerbose, "RemoveMountHost for path=%1", item.path);
         datastore->RemoveMountHost(slave.GetPtr());
      }
   }
   ZarvMutexHold hold(_clusterLock.GetPtr());
   // A datastore that is locked, being locked or still mounted here stays in the table. One
   // removed during an acquisition therefore remains findable until a later full list omits it.
   if (!datastore->IsLocked() && !datastore->IsAcquiring() && !datastore->IsMountedLocally()) {
      DeleteDatastore(datastore);
   }
}

// The object may live on in work items and the lock changes; none of it may go on using slaves.
void ClusterManagerImpl::DeleteDatastore(const Brask::Ref<ClusterDatastore> &datastore) {
   // The callers hold the cluster lock, as the tables are changed here without taking it. They
   // also keep a reference of their own, so erasing the table's does not destroy the object
   // midway.
   const std::string path = datastore->GetPath();
   DisableHBDatastore(path);
   datastore->DropHeartbeatChecks();
   _heartbeatCheckDatastores.erase(path);
   datastore->ResetMountHosts();
   // Moves any list not yet processed into a local that dies with this call, so an object that
   // outlives its table entry does not keep it.
   Brask::Ref<DovcProtectList> dropped;
   datastore->TakePendingDovcProtectList(dropped);
   if (datastore->GetType() == ClusterDatastore::kPelvo) {
      // Undoes the registration made in AddDatastore; otherwise the listener list would keep the
      // object alive and reacting to host changes.
      Notifications::RemoveListener<Notifications::HostStateChange>(datastore.GetPtr());
   }
   _datastoreGenerations.erase(path);
   _datastores.erase(path);
}

void ClusterManagerImpl::DecrementAccessibleDatastoreCount() {
   // An unmatched decrement is logged and the count held at zero, so the goodness the election
   // reads does not turn negative.
   if (_accessibleDatastoreCount.load() <= 0) {
      LogCluster(kLogError, "Accessible datastore count < 0!");
      _accessibleDatastoreCount.store(0);
      return;
   }
   _accessibleDatastoreCount.fetch_sub(1);
}

int32_t ClusterManagerImpl::GetAccessibleDatastoreCount() { return _accessibleDatastoreCount.load(); }

void ClusterManagerImpl::ProcessVmStateChange(const Notifications::Notification<Notifications::VmStateChange> &batch) {
   // Only the master holds protected lists, so only it keeps their records in step with the VMs.
   const bool master = GetElectionState() == ClusterElection::kMaster;
   std::vector<VmItem> powerStates;
   for (const VmItem &item : batch.changes) {
      if (!item) {
         continue;
      }
      if (master) {
         ProcessVmDatastoreChange(*item);
      }
      // A change that says nothing of the power on this host, such as a protection change, must
      // not be taken for a power-off.
      if (item->_pwrLocalHost.IsSet()) {
         powerStates.push_back(item);
      }
   }
   // Called even when nothing was collected, because an empty full list means that no VM is
   // powered on here and has to clear the list. The full mark comes from the batch, since the
   // collected items no longer carry it.
   UpdateLocalPowerOnList(powerStates, Notifications::IsFullVmList(batch));
}

namespace {

// Keeps the three states apart: unset stays unset, null stays null, and a value such as 512
// becomes the same number unsigned. Null is tested before the value is read.
Vask::TriState<uint64_t> Unsigned(const Vask::TriState<int64_t> &value) {
   if (!value.IsSet()) {
      return Vask::TriState<uint64_t>();
   }
   return value.IsNull() ? Vask::TriState<uint64_t>::Null()
                         : Vask::TriState<uint64_t>(static_cast<uint64_t>(value.GetValue()));
}

template <class T, class U = T>
std::optional<U> OptionalOf(const Pektra::Optional<T> &value) {
   return value.isSet ? std::optional<U>(static_cast<U>(value.value)) : std::nullopt;
}

}  // namespace

void ClusterManagerImpl::ProcessVmDatastoreChange(const Notifications::VmStateChange &item) {
   // Most power changes carry none of these values and stop here, before the lookup and its log
   // line. A value explicitly set to null counts as set and is handed on.
   if (!item._memRes.IsSet() && !item._cpuRes.IsSet() && !item._overhead.isSet && !item._vmFaultDomainId.isSet) {
      return;
   }
   // The datastore is found through the VM's own path: /dunmar/volumes/ds9/vm-1/vm-1.cfg belongs
   // to /dunmar/volumes/ds9.
   const std::string datastorePath = Vask::GetDatastorePath(item._id);
   Brask::Ref<ClusterDatastore> datastore = FindDatastore(datastorePath);
   if (!datastore) {
      LogCluster(kLogVerbose, "Couldn't find datastore %1 for VM %2", datastorePath, item._id);
      return;
   }
   datastore->UpdateVmProtection(item._id, Unsigned(item._memRes), Unsigned(item._cpuRes),
                                 OptionalOf<int64_t, uint64_t>(item._overhead), OptionalOf(item._vmFaultDomainId));
}

// The role change (cluster lock held): every datastore forgets the other hosts' mounts and lets its
// lock go; those that only slaves mount leave the table, whatever their lock state; the ones
// mounted here stay.
void ClusterManagerImpl::RefreshDatastoresOnRoleChange(bool steppingDown, const Brask::Ref<MsgConnection> &newMaster) {
   // Gathered during the loop and deleted after it, since each deletion erases an entry of the
   // table being walked.
   std::vector<Brask::Ref<ClusterDatastore>> remote;
   for (const auto &[path, object] : _datastores) {
      auto *datastore = dynamic_cast<ClusterDatastore *>(object.GetPtr());
      if (datastore == nullptr) {
         continue;
      }
      if (!datastore->IsMountedLocally()) {
         // Deleting resets it.
         remote.emplace_back(datastore);
      } else {
         // Only datastores that stay are given the new master's connection and the stepping-down
         // flag; the deleted ones are reset without either.
         datastore->ResetMountHosts(steppingDown, newMaster);
      }
   }
   for (const auto &datastore : remote) {
      DeleteDatastore(datastore);
   }
}

}  // namespace Cluster
}  // namespace Vask
