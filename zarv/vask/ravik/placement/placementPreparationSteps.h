#pragma once

// The preparation steps that the placement service and the local engine both run before a
// placement: the file-access check of VMs on distributed storage, the restart-priority order with
// its readiness tiers, and the admission check of a fault-tolerance secondary restart. Each caller
// keeps its own readiness bookkeeping and decides where file-access faults go.

#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "tamsk/lib/brask/main/ref.h"
#include "vask/vaskTypes.h"
#include "zarv/vask/ravik/inventory/inventoryVm.h"

namespace Pektra {
class MethodFault;
}  // namespace Pektra

namespace Vask {

namespace Vmcp {
class VmcpVmReservationManager;
}  // namespace Vmcp

namespace Placement {

class FaultWithHostInfo;
class PlacementDataSource;

using PreparedVms = std::vector<Brask::Ref<Inventory::Vm>>;
// Priority -> the VMs of that tier, in placement order.
using PriorityTiers = std::map<int32_t, PreparedVms>;
// VM id -> the name of its placement type.
using PreparedTypes = std::unordered_map<std::string, std::string>;
using PreparedVmIds = std::unordered_set<std::string>;
using PreparedNotPlaced = Pektra::DataArray<Vask::NotPlacedVmInfo>;
// VM id -> why it cannot be placed.
using PreparedFaults = std::unordered_map<std::string, Brask::Ref<FaultWithHostInfo>>;

// The priority fault-tolerance placements take, above every restart tier.
constexpr int32_t kFtPlacementPriority = 6;

// A VM's restart-priority readiness, kept across requests until the VM has been ready for its
// post-ready delay.
struct ReadinessInfo {
   int32_t priority = 0;
   bool ready = false;
   int32_t postReadyDelaySec = 0;
   int32_t readinessTimeoutSec = 0;
   // Monotonic microseconds; 0 until the VM's tier is released.
   int64_t startTime = 0;
   int64_t readySince = 0;
};

// The restart-priority order of one caller with the readiness table and not-ready counters that
// persist between its requests. Only the caller's one preparation thread uses it, so it has no lock.
class RestartOrdering {
public:
   using Table = std::map<std::string, ReadinessInfo>;

   // An empty prefix logs the lines bare, else as "[prefix] ..."; logRecords writes one trivia
   // line per readiness record on every update.
   RestartOrdering(const std::string &logPrefix, bool logRecords);

   // Drops restart-disabled VMs (recorded VmCannotPlace), puts the VMs whose reservation this
   // request cancelled last in their tier, holds back tiers whose higher tiers are not ready when
   // the data source asks for it, and rebuilds vms highest priority first.
   void Order(PlacementDataSource &dataSource, Vmcp::VmcpVmReservationManager *reservations, const PreparedTypes &types,
              const PreparedVmIds &cancelledReservations, PreparedVms &vms, PreparedNotPlaced &notPlaced);
   // Empties the tiers that must still wait; their VMs are recorded WaitingForDependencies.
   void ApplyReadiness(PlacementDataSource &dataSource, PriorityTiers &tiers, PreparedNotPlaced &notPlaced);
   void UpdateReadiness(PlacementDataSource &dataSource, const PriorityTiers &tiers);
   void AddReadinessEntry(PlacementDataSource &dataSource, int32_t priority, const std::string &vmId);
   // True when none of the VM's dependencies still awaits its readiness.
   bool HasNoWaitingDependencies(PlacementDataSource &dataSource, const std::string &vmId) const;
   // Starts the VM's readiness wait, once.
   void NoteReadinessStart(const std::string &vmId);

   Table &GetTable() { return _table; }
   const Table &GetTable() const { return _table; }
   // 0 outside the restart tiers.
   int32_t GetNotReadyCount(int32_t priority) const;

private:
   void CountNotReady(int32_t priority);

   const std::string _logPrefix;
   const bool _logRecords;
   Table _table;
   int32_t _notReadyCount[6] = {0, 0, 0, 0, 0, 0};
};

// Asks the host, once for all, whether the files of those VMs that lie on the distributed-storage
// datastore are accessible; nothing happens while distributed storage is off. accessible gets an
// entry per VM the host answered for (others count as accessible). Returns the faults of the VMs
// found inaccessible, for the placement manager.
PreparedFaults CheckVmFileAccess(const std::vector<std::string> &vmIds,
                                 std::unordered_map<std::string, bool> &accessible);

// Whether the VM's fault-tolerance secondary may be restarted: it is a primary that needs its
// secondary and is paired with another VM. When not, logs why and sets fault (InvalidState).
bool CanRestartFtSecondary(const Inventory::Vm &vm, Brask::Ref<Pektra::MethodFault> &fault);

}  // namespace Placement
}  // namespace Vask
