#pragma once

// The VM monitor: turns what the host-management service reports about the VMs registered on this
// host into the inventory's VM, heartbeat and application change records, and VM questions and
// removals of VMs it never knew into execution interrupts. It posts them onto the inventory's
// update queue, one work item per record type per batch, and never changes the inventory itself.
//
// Its one piece of state is the map from each VM's managed-object id on this host (MoId) to the
// VM's id across the cluster, the path of its configuration file. A VM enters the map when it has
// been read whole from the service and leaves it when it leaves the host or the inventory
// reconnects (Clear).

#include <cstdint>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "tamsk/lib/brask/main/ref.h"
#include "tamsk/tamskTypes.h"
#include "zarv/common/zarvMutex.h"
#include "zarv/vask/ravik/interfaces/dumpStateChange.h"
#include "zarv/vask/ravik/inventory/halMonitor.h"
#include "zarv/vask/ravik/inventory/inventoryVm.h"
#include "zarv/vask/ravik/inventory/vm.h"

namespace VmMonitorTesting {
class VmMonitorFixture;
}
namespace InventoryTesting {
class InventoryDumpTest;
}

namespace Vask {

class HalVmMonitor : public HalMonitor, public Singleton<HalVmMonitor> {
public:
   using VmChanges = std::vector<Brask::Ref<Notifications::VmStateChange>>;
   using HeartbeatChanges = std::vector<Brask::Ref<Notifications::VmHeartbeatStateChange>>;
   using AppChanges = std::vector<Brask::Ref<Notifications::VmAppStateChange>>;

   HalVmMonitor();
   ~HalVmMonitor() override;

   // On the host-agent listener's thread, one batch at a time.
   void Notify(ObjectUpdateArray updates) override;
   // Forgets every VM; called by the inventory, under its lock, when it (re)connects.
   void Clear();
   // The VM id of a MoId the monitor knows; false otherwise.
   bool FindVmId(const std::string &moId, std::string &vmId);
   // The map into the state dump the user asked for; nothing for the agent's own dumps.
   void Dump(const Notifications::DumpStateChange &dump);

   // The handlers of one changed property: (MoId, VM id, property path, value or null, the record
   // being built) -> whether the record now carries something from it.
   // "config.ftInfo" and its sub-paths.
   static bool HandleFtInfoChange(const std::string &moId, const std::string &vmId, const std::string &path,
                                  Pektra::Any *value, Notifications::VmStateChange &change);
   // "config" and its other sub-paths: CPUs, memory, reservations, overhead, network and FT.
   static bool HandleConfigChange(const std::string &moId, const std::string &vmId, const std::string &path,
                                  Pektra::Any *value, Notifications::VmStateChange &change);
   // FT role, checkpoint kind and partner; info may be null (the VM is not FT).
   static bool ParseFtInfo(const std::string &vmId, Tamsk::Vm::FaultToleranceConfigInfo *info,
                           Notifications::VmStateChange &change);
   // The partner's configuration path from the pair's two datastore paths; own is the VM id.
   static bool ComputeFtPairConfig(const std::string &own, Pektra::Array<std::string> *paths, std::string &out);

   // The distributed-switch port and the bandwidth reservation of each virtual NIC of the
   // configured hardware (devices may be null); both maps of the change are replaced.
   static void LoadNetworkBackings(Pektra::DataArray<Tamsk::Vm::Device::VirtualDevice> *devices,
                                   Notifications::VmStateChange &change);
   // The same into the two maps, which the caller gives empty; vmId is for the log lines.
   static void ReadNetworkBackings(Pektra::DataArray<Tamsk::Vm::Device::VirtualDevice> *devices,
                                   const std::string &vmId, Inventory::Vm::DvsSwitchMap &ports,
                                   Inventory::Vm::VnicReservationMap &reservations);

private:
   friend class VmMonitorTesting::VmMonitorFixture;
   friend class InventoryTesting::InventoryDumpTest;

   // Notify without the posting: the records of the batch, in the order of their updates.
   void Collect(Pektra::DataArray<Pektra::Core::ObjectUpdate> *updates, VmChanges &vms, HeartbeatChanges &heartbeats,
                AppChanges &apps);
   // One update of a VM; the records it made are appended only when it was handled whole.
   void CollectUpdate(Pektra::Core::ObjectUpdate *update, VmChanges &vms, HeartbeatChanges &heartbeats,
                      AppChanges &apps);
   // A VM read whole from the service; false (with a message) when it could not be.
   bool AddVm(const std::string &moId, Brask::Ref<Notifications::VmStateChange> &vm,
              Brask::Ref<Notifications::VmHeartbeatStateChange> &heartbeat,
              Brask::Ref<Notifications::VmAppStateChange> &app);
   // A known VM's removed record; an unknown one becomes an execution interrupt and false.
   bool RemoveVm(const std::string &moId, Brask::Ref<Notifications::VmStateChange> &vm);

   static bool HandleReservationChange(const std::string &moId, const std::string &vmId, const std::string &path,
                                       Pektra::Any *value, Notifications::VmStateChange &change);
   static bool HandleRuntimeChange(const std::string &moId, const std::string &vmId, const std::string &path,
                                   Pektra::Any *value, Notifications::VmStateChange &change);
   static bool HandleVmQuestion(const std::string &vmId, Pektra::Any *value);
   static bool HandleGuestKernelCrashed(const std::string &moId, Pektra::Any *value,
                                        Notifications::VmHeartbeatStateChange &change);
   static bool HandleToolsStatus(const std::string &moId, const std::string &vmId, const std::string &path,
                                 Pektra::Any *value, Notifications::VmHeartbeatStateChange &change);
   static bool HandleAppHeartbeatStatus(const Pektra::Optional<std::string> &text,
                                        Notifications::VmHeartbeatStateChange &change);
   static bool HandleAppState(const Pektra::Optional<std::string> &text, Notifications::VmAppStateChange &change);
   // config may be null: it is then read from the listener's cache or the service.
   static bool HandleDatastoreUsage(const std::string &moId, const std::string &vmId, Pektra::Any *value,
                                    Tamsk::Vm::ConfigInfo *config, Notifications::VmStateChange &change);
   // The MoIds of the datastores that hold the configuration's virtual disks.
   static void CollectDiskDatastores(Tamsk::Vm::ConfigInfo *config, std::set<std::string> &out);

   // "HalVmMonitor" (rank 6); guards moIdToPath only.
   Brask::Ref<ZarvMutex> _lock;
   std::unordered_map<std::string, std::string> moIdToPath;
};

}  // namespace Vask
