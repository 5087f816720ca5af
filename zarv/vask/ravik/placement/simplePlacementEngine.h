#pragma once

// The placement engine that always answers without any outside service: for every VM of a request
// it picks, among the hosts the VM may run on, the least-loaded one that still has the unreserved
// CPU and memory for the VM's reservations, in up to three passes with shrinking restrictions (the
// cluster's failover hosts, the VM's fault-domain hosts, then every compatible host), keeping away
// from hosts on which earlier attempts of the VM already ran.

#include <cstdint>
#include <list>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "tamsk/lib/brask/main/object.h"
#include "tamsk/lib/brask/main/ref.h"
#include "vask/vaskTypes.h"
#include "zarv/vask/ravik/placement/placementEngine.h"

namespace Vask {
namespace Inventory {
class Host;
class Vm;
}  // namespace Inventory

namespace Placement {

class PlacementDataSource;

// One host's figures for one run; every VM placed on the host raises its load and lowers its
// unreserved resources, so later VMs of the run see them.
struct QuickStats {
   double overallLoad = 0.0;
   int64_t unreservedCpuMHz = 0;
   int64_t unreservedMemBytes = 0;
   int64_t cpuFrequencyHz = 0;
   int32_t maxCpuLoadMHz = 0;
   int32_t maxMemLoadMB = 0;
   // What one virtual CPU counts for on a host that reports no CPU frequency: one core's share of
   // maxCpuLoadMHz, all of it on a host that reports no cores either.
   int64_t vcpuMHzWithoutFrequency = 0;

   // A host that reports no cores, no frequency or less than 1 MiB of memory still gets a finite
   // capacity to divide by.
   static QuickStats Of(const Inventory::Host &host);
   // The MHz that a VM of this many virtual CPUs adds to the host's CPU load. It is above 0 also
   // where neither the VM's size nor the host's frequency is known (a new master knows little more
   // of its dead predecessor's VMs than their names), so every VM placed raises the load and the
   // next one may go elsewhere.
   int64_t VcpuLoadMHz(int64_t vcpus) const;
};

class SimplePlacementEngine : public PlacementEngineImpl {
public:
   using HostSet = std::unordered_set<std::string>;
   // Examined in this order; equal loads keep the host examined first.
   using CandidateSet = std::set<std::string>;
   using TypeMap = std::unordered_map<std::string, std::string>;
   using CompatibilityMap = std::unordered_map<std::string, HostSet>;
   using AvoidMap = std::unordered_map<std::string, HostSet>;
   using VmList = std::vector<Brask::Ref<Inventory::Vm>>;
   using NotPlacedList = std::list<Brask::Ref<NotPlacedVmInfo>>;
   using StatsTable = std::unordered_map<std::string, QuickStats>;
   using CandidateTable = std::unordered_map<std::string, CandidateSet>;
   // (requested id, host id) in placement order.
   using ResultList = std::vector<std::pair<std::string, std::string>>;

   // What one run reads of the rest of the agent and where it hands its answer.
   class Neighbours : public virtual Brask::Object {
   public:
      virtual void GetHosts(std::vector<Brask::Ref<Inventory::Host>> &out) = 0;
      virtual void GetFailoverHosts(HostSet &out) = 0;
      // For each of the VMs the hosts of its finished attempts of its placement type.
      virtual void GetNotPreferredHosts(const HostSet &vmIds, const TypeMap &types, AvoidMap &out) = 0;
      virtual bool IsMultiFdEnabled() = 0;
      virtual void GetVmFaultDomainHosts(const std::string &vmId, HostSet &out) = 0;
      // This host's id in the cluster, and the inventory's id for it.
      virtual std::string GetClusterHostId() = 0;
      virtual std::string GetLocalHostId() = 0;
      // The id under which the request named the VM.
      virtual std::string GetRequestedVmId(const Inventory::Vm &vm, const TypeMap &types) = 0;
      // Sets the manager's flag that the simple engine ran last; the flag's old value.
      virtual bool MarkSimpleEngineActive() = 0;
      virtual void ClearAllExecutionHistories() = 0;
      virtual bool ClearExecutionHistory(const std::string &vmId) = 0;
      // The placement service's common exit of every answer.
      virtual void PassToService(PlacementUpdate *update) = 0;

   protected:
      virtual ~Neighbours() = default;
   };

   // Over the data source and the process-wide manager, inventory, cluster manager and placement
   // service.
   explicit SimplePlacementEngine(PlacementDataSource *dataSource);
   explicit SimplePlacementEngine(const Brask::Ref<Neighbours> &neighbours);
   ~SimplePlacementEngine() override;

   // Places the request's VMs and answers at once; always true.
   bool ProcessRequest(PlacementRequestInfo *info) override;
   // The simple engine takes requests only from the placement service: false.
   bool SendPlacementRequest(Vask::PlacementRequest *request) override;
   // Hands the update to the placement service.
   void ProcessPlacementUpdate(Vask::PlacementUpdate *update) override;

   // One request: the VMs in their order, their types by requested id, their compatible hosts by
   // record id and the records the caller already refused. Builds the update and hands it on.
   void Place(int32_t requestId, const VmList &vms, const TypeMap &types, const CompatibilityMap &compat,
              const NotPlacedList &refused);

   // The passes; true when some VM got a host. Records of VMs left without one go to notPlaced.
   bool RunPlacementPasses(const VmList &vms, const TypeMap &types, const CompatibilityMap &compat,
                           NotPlacedList &notPlaced, ResultList &results);

   // The preferred hosts that are compatible (all compatible ones when none is preferred), less
   // those to avoid.
   static CandidateSet ComputeCandidateHosts(const HostSet &preferred, const HostSet &avoid, const HostSet &compatible);

   // Each VM in turn onto its best candidate; the chosen host's figures change at once.
   void PlaceVmsByLoad(const VmList &vms, const CandidateTable &candidates, const TypeMap &types, StatsTable &stats,
                       NotPlacedList &notPlaced, ResultList &results);

   // The four parallel arrays of the results. A VM without a placement type is left out.
   static Brask::Ref<SimpleHostRecommendation> BuildSimpleHostRecommendation(const ResultList &results,
                                                                             const TypeMap &types);

private:
   Brask::Ref<Neighbours> _neighbours;
};

}  // namespace Placement
}  // namespace Vask
