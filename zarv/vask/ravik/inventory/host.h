#pragma once

// The inventory's record of one host of the cluster: what placement and the policies need to know
// of it. A Host is changed only by applying host change records (hostStateChange.h) on the
// inventory's update queue, under the inventory lock.

#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "tamsk/lib/brask/main/object.h"
#include "tamsk/lib/brask/main/ref.h"
#include "zarv/vask/ravik/inventory/inventoryObjBase.h"

namespace Vask {
namespace Inventory {

class Host : public InventoryObjBase {
public:
   // One proxy switch of the host. Never changed after construction, so records and Hosts share
   // them across threads.
   class ProxySwitchInfo : public Brask::ObjectImpl {
   public:
      ProxySwitchInfo(std::string dvsUuid_, int32_t numPortsAvailable_, std::unordered_set<std::string> pnics_)
          : dvsUuid(std::move(dvsUuid_)), numPortsAvailable(numPortsAvailable_), pnics(std::move(pnics_)) {}

      const std::string dvsUuid;
      const int32_t numPortsAvailable;
      // Device names of the switch's physical NICs.
      const std::unordered_set<std::string> pnics;
   };

   // One physical NIC, equally immutable.
   class PhysicalNicInfo : public Brask::ObjectImpl {
   public:
      PhysicalNicInfo(int64_t availableBandwidthForVMTraffic_, std::unordered_set<std::string> placedVnics_)
          : availableBandwidthForVMTraffic(availableBandwidthForVMTraffic_), placedVnics(std::move(placedVnics_)) {}

      // 0 when the host leaves it unset.
      const int64_t availableBandwidthForVMTraffic;
      // The VM's managed-object id immediately followed by the virtual NIC's key, as agents exchange it.
      const std::unordered_set<std::string> placedVnics;
   };

   // Keyed by the proxy switch's key.
   using DvsSwitchInfoMap = std::unordered_map<std::string, Brask::Ref<ProxySwitchInfo>>;
   // Opaque network id to the device names of the NICs that carry it; ordered, as it is compared.
   using OmbrixNetworkInfoMap = std::map<std::string, std::vector<std::string>>;
   // Keyed by device name.
   using PhysicalNicInfoMap = std::unordered_map<std::string, Brask::Ref<PhysicalNicInfo>>;

   explicit Host(const std::string &id_) : id(id_) {}

   const std::string &GetId() const override { return id; }
   void SetId(const std::string &newId) override { id = newId; }
   // A private copy for readers outside the inventory lock; the maps are copied, their immutable
   // info objects shared.
   Brask::Ref<Host> Clone() const;

   std::string id;
   // Kept for the inventory; nothing here writes it.
   std::string name;
   // A Vask::Cluster::SlaveState; a new Host counts as live.
   uint32_t state = 0;
   int64_t unreservedMem = 0;
   int64_t unreservedCpu = 0;
   int64_t reservedMem = 0;
   int64_t reservedCpu = 0;
   int64_t cpuLoadMHz = 0;
   int64_t memLoadMB = 0;
   int32_t calydHttpPort = -1;
   DvsSwitchInfoMap dvsSwitchInfoMap;
   OmbrixNetworkInfoMap ombrixNetworkInfoMap;
   PhysicalNicInfoMap physicalNicInfoMap;
   // The last update processed from this host while it was partitioned.
   uint64_t partitionUpdateVersion = 0;
   // Whether a power-on list of the host has been processed since it last became unreachable or
   // partitioned: until then the master does not know which VMs it runs.
   bool powerOnListRead = false;
   // On the master: the VMs this master knew on the host (by its power-on list or its reports)
   // when it came back Live. A new slave's VMs are of unknown power until it reports them, which
   // says nothing of their having stopped, so each still counts as running there until the host
   // reports it, its report ends without it, a new power-on list is read, or the host is dead.
   std::unordered_set<std::string> vmsAwaitingReport;
   // Monotonic microseconds: when vmsAwaitingReport was filled. A host that never reports (its
   // own record lost, say) holds them back for kVmsAwaitingReportMicros at most, not for good.
   int64_t vmsAwaitingSince = 0;
   std::string version;
   int32_t maxVCpu = 0;
   bool maxVCpuHasValue = true;
   int32_t maxVm = 0;
   bool maxVmHasValue = true;
   int64_t cpuFrequencyHz = 0;
   int16_t numCpuCores = 0;
   int64_t totalMemoryBytes = 0;
   // A new host counts as in maintenance until told otherwise.
   bool inMaintenanceMode = true;
};

}  // namespace Inventory
}  // namespace Vask
