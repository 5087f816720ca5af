/*
 * Turns property changes of the local host into a single HostStateChange per batch and queues it
 * with the inventory manager. Notify hands the batch to MakeChange, which looks each property name
 * up in a table and copies the value into the matching field. The network configuration is not
 * forwarded; it is kept in cachedNetworkInfo, which outlives the batch and through which
 * HandleProxySwitch and HandleOpaqueNetwork turn keys into device names. For that reason it has to
 * be processed before the switches and opaque networks of the same batch.
 */
#include "zarv/vask/ravik/inventory/halHostMonitor.h"

#include <deque>
#include <unordered_set>
#include <utility>

#include "lib/misc/featureState.h"
#include "tamsk/lib/brask/main/logger.h"
#include "tamsk/lib/pektra/link.h"
#include "tamsk/lib/pektra/propertyPath.h"
#include "zarv/vask/ravik/inventory/hal/halHostPaths.h"
#include "zarv/vask/ravik/inventory/hal/opaqueNetworkUplinks.h"
#include "zarv/vask/ravik/inventory/inventoryManager.h"

namespace Vask {

using namespace Brask::Service;
using Inventory::Host;
using Inventory::InvtLogger;
using Notifications::HostStateChange;
using Pektra::Core::Change;
using Pektra::Core::ObjectUpdate;

namespace {

// What a property path feeds in the record. Several paths may share one value, as the two Pelvo
// paths do, so the switch in MakeChange has one case per effect and not per path.
enum class Field {
   kCpuFrequency,
   kCpuCores,
   kTotalMemory,
   kReservedCpu,
   kUnreservedCpu,
   kReservedMem,
   kUnreservedMem,
   kNetwork,
   kProxySwitch,
   kOpaqueNetwork,
   kVersion,
   kMaxVCpu,
   kMaxVm,
   kMaintenance,
   kPnicResources,
   kPelvo,
};

struct Row {
   const char *path;
   Field field;
};

// Read only while the remote-placement switch is on; tried first.
const Row kSwitchedRows[] = {
   {HalHostPaths::kCpuHz, Field::kCpuFrequency},
   {HalHostPaths::kCpuCores, Field::kCpuCores},
   {HalHostPaths::kMemorySize, Field::kTotalMemory},
};

// Paths that are read whatever the switch says. A new property needs a row here and a case in
// MakeChange; without the row its changes are dropped.
const Row kRows[] = {
   {HalHostPaths::kCpuReservationUsed, Field::kReservedCpu},
   {HalHostPaths::kCpuUnreserved, Field::kUnreservedCpu},
   {HalHostPaths::kMemoryReservationUsed, Field::kReservedMem},
   {HalHostPaths::kMemoryUnreserved, Field::kUnreservedMem},
   {HalHostPaths::kNetwork, Field::kNetwork},
   {HalHostPaths::kProxySwitch, Field::kProxySwitch},
   {HalHostPaths::kOpaqueNetwork, Field::kOpaqueNetwork},
   {HalHostPaths::kProductVersion, Field::kVersion},
   {HalHostPaths::kMaxVCpus, Field::kMaxVCpu},
   {HalHostPaths::kMaxRunningVms, Field::kMaxVm},
   {HalHostPaths::kInMaintenanceMode, Field::kMaintenance},
   {HalHostPaths::kPnicResourceInfo, Field::kPnicResources},
   {HalHostPaths::kPelvoMembership, Field::kPelvo},
   {HalHostPaths::kPelvoAccessGen, Field::kPelvo},
};

// Returns the row for a property name, compared without regard to case, or null for a property
// that is not followed. The feature switch is asked on each call; while it is off, the CPU
// frequency, core count and memory size count as not followed.
const Row *FindRow(const std::string &name) {
   if (FEATURE_ENABLED(FEATURE_REMOTE_PLACEMENT)) {
      for (const Row &row : kSwitchedRows) {
         if (Pektra::CompareNoCase(name, row.path) == 0) {
            return &row;
         }
      }
   }
   for (const Row &row : kRows) {
      if (Pektra::CompareNoCase(name, row.path) == 0) {
         return &row;
      }
   }
   return nullptr;
}

// A change inside one of the two network arrays: the proxies ask for whole values only.
bool IsInsideNetworkArray(const std::string &name) {
   for (const char *array : {HalHostPaths::kProxySwitch, HalHostPaths::kOpaqueNetwork}) {
      const std::string prefix(array);
      // The length test comes first because name[prefix.size()] is read afterwards. The character
      // after the prefix must be '.' or '[', so neither the whole array's own name nor a longer
      // property name that merely starts the same way is taken for a partial update.
      if (name.size() > prefix.size() && Pektra::CompareNoCase(name.substr(0, prefix.size()), prefix) == 0 &&
          (name[prefix.size()] == '.' || name[prefix.size()] == '[')) {
         return true;
      }
   }
   return false;
}

// Boxed integers of any width the service may send.
bool ToInt64(const Pektra::Any *value, int64_t &out) {
   // A dynamic_cast of a null pointer yields null, so a missing value falls through all four
   // widths and returns false with out untouched.
   if (auto *v = dynamic_cast<const Pektra::Primitive<int64_t> *>(value)) {
      out = v->GetValue();
   } else if (auto *v32 = dynamic_cast<const Pektra::Primitive<int32_t> *>(value)) {
      out = v32->GetValue();
   } else if (auto *v16 = dynamic_cast<const Pektra::Primitive<int16_t> *>(value)) {
      out = v16->GetValue();
   } else if (auto *v8 = dynamic_cast<const Pektra::Primitive<int8_t> *>(value)) {
      out = v8->GetValue();
   } else {
      return false;
   }
   return true;
}

template <class T>
void CopyNumber(const Pektra::Any *value, HostStateChange::Optional<T> &field) {
   int64_t number = 0;
   // A missing or non-integer value leaves the field unset, so the record does not mention it at
   // all.
   if (ToInt64(value, number)) {
      field.SetValue(static_cast<T>(number));
   }
}

// Differs from CopyNumber when there is no integer: the limit is explicitly set to null, so the
// record reports that the value is gone instead of staying silent about it.
void CopyLimit(const Pektra::Any *value, TriState<int32_t> &field) {
   int64_t number = 0;
   if (ToInt64(value, number)) {
      field.SetValue(static_cast<int32_t>(number));
   } else {
      field.SetNull();
   }
}

// Builds the record's view of one NIC: the bandwidth left for VM traffic and the set of virtual
// NICs placed on it. Null entries are skipped and duplicates collapse in the set.
Brask::Ref<Host::PhysicalNicInfo> MakeNicInfo(const Tamsk::Host::RuntimeInfo::PnicNetworkResourceInfo &entry) {
   std::unordered_set<std::string> vnics;
   if (entry.placedVirtualNics) {
      for (uint32_t i = 0; i < entry.placedVirtualNics->GetLength(); ++i) {
         const Tamsk::Host::RuntimeInfo::PlacedVirtualNicIdentifier *vnic = entry.placedVirtualNics->Get(i);
         if (vnic != nullptr) {
            // As agents exchange it: the VM's id and the vNIC's key, unseparated.
            vnics.insert((vnic->vm ? vnic->vm->GetId() : std::string()) + vnic->vnicKey);
         }
      }
   }
   // A bandwidth that was not sent counts as 0.
   const int64_t bandwidth = entry.availableBandwidthForVMTraffic.isSet ? entry.availableBandwidthForVMTraffic.value
                                                                        : 0;
   return Brask::MakeRef<Host::PhysicalNicInfo>(bandwidth, std::move(vnics));
}

}  // namespace

void HalHostMonitor::Notify(ObjectUpdateArray updates) {
   Brask::Ref<HostStateChange> change = MakeChange(updates.GetPtr());
   // Null means that the batch held nothing to announce. A batch with only the network
   // configuration ends here too, having refreshed the cache.
   if (change) {
      Inventory::InventoryManagerImpl::GetInstance()->QueueHostChange(change);
   }
}

// Collects the batch's changes into a work list, then folds them into one record. The result is
// null for a null or empty batch and when no followed property other than the network
// configuration occurs.
Brask::Ref<HostStateChange> HalHostMonitor::MakeChange(Pektra::DataArray<ObjectUpdate> *updates) {
   const std::string &localHostId = Inventory::InventoryManagerImpl::GetLocalHostId();
   Brask::Ref<HostStateChange> change;
   if (updates == nullptr || updates->GetLength() == 0) {
      return change;
   }
   // The network configuration first, so that the switches and opaque networks of the same batch
   // resolve their NICs through it.
   std::deque<Brask::Ref<Change>> changes;
   for (uint32_t u = 0; u < updates->GetLength(); ++u) {
      const ObjectUpdate *update = updates->Get(u);
      if (update == nullptr || !update->changeSet) {
         continue;
      }
      for (uint32_t c = 0; c < update->changeSet->GetLength(); ++c) {
         Brask::Ref<Change> propertyChange(update->changeSet->Get(c));
         if (!propertyChange) {
            continue;
         }
         // Pushing to the front is what puts the configuration ahead: switch, network, version
         // becomes network, switch, version. The other changes keep the order in which they
         // arrived.
         if (Pektra::CompareNoCase(propertyChange->name.text, HalHostPaths::kNetwork) == 0) {
            changes.push_front(propertyChange);
         } else {
            changes.push_back(propertyChange);
         }
      }
   }

   for (const Brask::Ref<Change> &propertyChange : changes) {
      const std::string &name = propertyChange->name.text;
      const Pektra::Any *value = propertyChange->val.GetPtr();
      const Row *row = FindRow(name);
      if (row == nullptr) {
         // Logged because a skipped partial update of these arrays leaves the record without that
         // change; other unknown names are passed over silently.
         if (IsInsideNetworkArray(name) && InvtLogger()->level >= kLogVerbose) {
            Log(InvtLogger(), kLogVerbose, "[HalHostMonitor::Notify] Ignoring partial update %1", name);
         }
         continue;
      }
      if (row->field == Field::kNetwork) {
         // A null value or one of another type makes the cast null and so empties the cache.
         // Switches with NICs and opaque networks that follow then log an error until a new
         // configuration arrives. The const_cast is needed because the reference holds a non-const
         // object.
         cachedNetworkInfo = Brask::Ref<Tamsk::Host::NetworkInfo>(
            dynamic_cast<Tamsk::Host::NetworkInfo *>(const_cast<Pektra::Any *>(value)));
         continue;
      }
      // Created at the first followed property, so that a batch without any gives no record. All
      // later changes of the batch write to this same object.
      if (!change) {
         change = Brask::MakeRef<HostStateChange>(localHostId);
      }
      switch (row->field) {
      case Field::kCpuFrequency:
         CopyNumber(value, change->cpuFrequencyHz);
         break;
      case Field::kCpuCores:
         CopyNumber(value, change->numCpuCores);
         break;
      case Field::kTotalMemory:
         CopyNumber(value, change->totalMemoryBytes);
         break;
      case Field::kReservedCpu:
         CopyNumber(value, change->reservedCpu);
         break;
      case Field::kUnreservedCpu:
         CopyNumber(value, change->unreservedCpu);
         break;
      case Field::kReservedMem:
         CopyNumber(value, change->reservedMem);
         break;
      case Field::kUnreservedMem:
         CopyNumber(value, change->unreservedMem);
         break;
      case Field::kVersion:
         // A value that is not a string leaves the version unset.
         if (auto *text = dynamic_cast<const Pektra::Primitive<std::string> *>(value)) {
            change->version.SetValue(text->GetValue());
         }
         break;
      case Field::kMaxVCpu:
         CopyLimit(value, change->maxVCpu);
         break;
      case Field::kMaxVm:
         CopyLimit(value, change->maxVm);
         break;
      case Field::kMaintenance:
         if (auto *flag = dynamic_cast<const Pektra::Primitive<bool> *>(value)) {
            // Three values: 1 for in maintenance, 0 for not, and -1 when the change carries no
            // boolean.
            change->inMaintenanceMode = flag->GetValue() ? 1 : 0;
         } else {
            change->inMaintenanceMode = -1;
         }
         break;
      case Field::kProxySwitch: {
         // The map is built anew from the whole array and replaces what the record held. If the
         // value is null or of another type, it stays empty.
         Host::DvsSwitchInfoMap map;
         if (auto *switches = dynamic_cast<const Pektra::DataArray<Tamsk::Host::HostProxySwitch> *>(value)) {
            for (uint32_t i = 0; i < switches->GetLength(); ++i) {
               const Tamsk::Host::HostProxySwitch *proxySwitch = switches->Get(i);
               if (proxySwitch == nullptr) {
                  continue;
               }
               Brask::Ref<Host::ProxySwitchInfo> info;
               HandleProxySwitch(proxySwitch, info);
               // Stored even when no NIC could be resolved, so the switch itself is still
               // announced. If a key occurs twice, the later entry wins.
               map[proxySwitch->key] = info;
            }
         }
         // isSet is what separates "there are no switches now" from "this batch says nothing about
         // switches"; an empty map alone could mean either.
         change->dvsSwitchInfoMap.isSet = true;
         change->dvsSwitchInfoMap.map = std::move(map);
         break;
      }
      case Field::kOpaqueNetwork: {
         Host::OmbrixNetworkInfoMap map;
         if (auto *networks = dynamic_cast<const Pektra::DataArray<Tamsk::Host::OpaqueNetworkInfo> *>(value)) {
            for (uint32_t i = 0; i < networks->GetLength(); ++i) {
               const Tamsk::Host::OpaqueNetworkInfo *network = networks->Get(i);
               if (network == nullptr) {
                  continue;
               }
               std::vector<std::string> devices;
               HandleOpaqueNetwork(network, devices);
               // A network whose uplinks cannot be found is entered with an empty list and is not
               // left out.
               map[network->opaqueNetworkId] = std::move(devices);
            }
         }
         change->ombrixNetworkInfoMap.isSet = true;
         change->ombrixNetworkInfoMap.map = std::move(map);
         break;
      }
      case Field::kPnicResources: {
         Host::PhysicalNicInfoMap map;
         using Resource = Tamsk::Host::RuntimeInfo::PnicNetworkResourceInfo;
         if (auto *entries = dynamic_cast<const Pektra::DataArray<Resource> *>(value)) {
            for (uint32_t i = 0; i < entries->GetLength(); ++i) {
               const Resource *entry = entries->Get(i);
               if (entry != nullptr) {
                  // Keyed by the device name; a repeated device overwrites the earlier entry.
                  map[entry->pnicDevice] = MakeNicInfo(*entry);
               }
            }
         }
         change->physicalNicInfoMap.isSet = true;
         change->physicalNicInfoMap.map = std::move(map);
         break;
      }
      // The value is not read: a change of either Pelvo path is enough to set the mark.
      case Field::kPelvo:
         change->pelvoVmAccessibility = 1;
         break;
      // Not reached, since the network configuration was dealt with before the switch; the case
      // keeps the list of enumerators complete.
      case Field::kNetwork:
         break;
      }
   }
   return change;
}

// Translates the NIC keys of one switch into device names. It sets out in every case, also when
// the cache is empty, and then the switch has its uuid and free port count but no NICs.
void HalHostMonitor::HandleProxySwitch(const Tamsk::Host::HostProxySwitch *proxySwitch,
                                       Brask::Ref<Host::ProxySwitchInfo> &out) {
   std::unordered_set<std::string> pnics;
   // A switch without NICs needs no configuration, so it passes without the error below.
   if (proxySwitch->pnic && proxySwitch->pnic->GetLength() > 0) {
      if (!cachedNetworkInfo) {
         if (InvtLogger()->level >= kLogError) {
            Log(InvtLogger(), kLogError,
                "[HalHostMonitor::HandleProxySwitch] cannot process update for switch %1 since have no cached "
                "copy of NetworkInfo. Ignore pnic update.",
                proxySwitch->dvsUuid);
         }
      } else {
         Pektra::PanicLinkErrorHandler handler;
         Brask::Ref<Pektra::LinkResolver> resolver;
         Pektra::CreateLinkResolver(cachedNetworkInfo.GetPtr(), &handler, resolver);
         std::vector<Pektra::DataObject *> resolved;
         // The result has one slot per key, in the same order, with null for a key that was not
         // found. The index i can therefore be reported as the position of the faulty link.
         resolver->ResolveArray(proxySwitch->pnic.GetPtr(), resolved);
         for (size_t i = 0; i < resolved.size(); ++i) {
            // An unresolved key was reported by the resolver; it names no NIC here.
            if (resolved[i] == nullptr) {
               continue;
            }
            auto *nic = dynamic_cast<Tamsk::Host::PhysicalNic *>(resolved[i]);
            // The key led to an object that is not a physical NIC; it is reported and skipped, and
            // the remaining keys are still used.
            if (nic == nullptr) {
               resolver->ReportTypeMismatch(Pektra::GetType<Tamsk::Host::PhysicalNic>(), resolved[i],
                                            static_cast<int32_t>(i));
               continue;
            }
            pnics.insert(nic->device);
         }
      }
   }
   out = Brask::MakeRef<Host::ProxySwitchInfo>(proxySwitch->dvsUuid, proxySwitch->numPortsAvailable, std::move(pnics));
}

// Appends the device names of the network's uplinks to out, in the order found. On an early return
// out stays as the caller passed it, which in MakeChange is empty.
void HalHostMonitor::HandleOpaqueNetwork(const Tamsk::Host::OpaqueNetworkInfo *network, std::vector<std::string> &out) {
   // Checked before anything is known about the network's uplinks, so unlike for a switch the
   // error is logged even for a network that has none.
   if (!cachedNetworkInfo) {
      if (InvtLogger()->level >= kLogError) {
         Log(InvtLogger(), kLogError,
             "[HalHostMonitor::HandleOpaqueNetwork] Since NetworkInfo is not cached for ombrix opaque network %1, "
             "ignore pnic update.",
             network->opaqueNetworkId);
      }
      return;
   }
   Brask::Ref<Pektra::DataArray<Tamsk::Host::PhysicalNic>> nics;
   FindOpaqueNetworkUplinks(cachedNetworkInfo.GetPtr(), network, nics);
   // No array at all means that no uplinks were found, which is not logged here.
   if (!nics) {
      return;
   }
   for (uint32_t i = 0; i < nics->GetLength(); ++i) {
      // Keys that name no physical NIC were reported by the resolver.
      if (const Tamsk::Host::PhysicalNic *nic = nics->Get(i)) {
         out.push_back(nic->device);
      }
   }
}

}  // namespace Vask
