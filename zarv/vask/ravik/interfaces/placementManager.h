#pragma once

// The placement manager as the other rooms see it: the master's entry point for the VMs to start
// elsewhere, and the not-placed records they build. The placement module start makes the
// implementation and publishes it here.

#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tamsk/lib/brask/main/object.h"
#include "tamsk/lib/brask/main/ref.h"
#include "vask/vaskTypes.h"
#include "zarv/vask/ravik/interfaces/clusterOptions.h"

namespace Pektra {
class MethodFault;
}  // namespace Pektra

namespace Vask {

namespace Notifications {
class HostStateChange;
}  // namespace Notifications

namespace Placement {

// The fault an engine reports for a VM it did not place, with the host it blames (empty for none).
class FaultWithHostInfo : public Pektra::DynamicData {
public:
   FaultWithHostInfo() = default;
   FaultWithHostInfo(const Brask::Ref<Pektra::MethodFault> &fault, const std::string &host)
       : fault(fault), host(host) {}
   ~FaultWithHostInfo() override = default;

   Brask::Ref<Pektra::MethodFault> fault;
   std::string host;
};

class PlacementManager : public virtual Brask::Object {
public:
   using PlacementMap = std::map<std::string, Vask::PlacementType>;
   // A VM may drop requests of several types at once.
   using RemovalList = std::multimap<std::string, Vask::PlacementType>;
   // VM id -> (placement host, placement type) of its running execution attempt.
   using ExecutingVms = std::unordered_map<std::string, std::pair<std::string, Vask::PlacementType>>;
   // VM id -> the fault type name its execution failed with.
   using FailedVms = std::unordered_map<std::string, std::string>;
   // VM id -> why an engine did not place it.
   using PlacementFaultMap = std::unordered_map<std::string, Brask::Ref<FaultWithHostInfo>>;

   // Master only: records the VMs and runs a placement pass on the caller's thread.
   virtual void PlaceVms(const PlacementMap &vms) = 0;
   // Master only: withdraws each VM's record of exactly that type.
   virtual void RemoveVms(const RemovalList &vms) = 0;
   // Kind 0: the VM's restart settings; kind 1: a fault-tolerance placement (always enabled, the FT
   // priority). Any other kind leaves both outputs as they were.
   virtual void GetRestartPriorityByKind(int32_t kind, const std::string &vmId, bool &restartEnabled,
                                         uint32_t &priority) = 0;
   // The failed VMs of one command update a slave sent.
   virtual void ProcessExecutionUpdates(Vask::PlacementType type, const std::string &reportingHost,
                                        const FailedVms &failedVms, const std::string &opId) = 0;
   virtual void GetVmsBeingPlaced(ExecutingVms &out) = 0;
   // Where the execution command of the VM's newest attempt went; false without record or attempt.
   virtual bool SetExecutionHost(const std::string &vmId, const std::string &hostId) = 0;
   // Posts the events of VMs the engines did not place.
   virtual void ProcessPlacementFaults(const PlacementFaultMap &faults) = 0;
   // Null until the first configuration arrives.
   virtual Brask::Ref<Vask::ConfigInfoEx> GetClusterConfig() = 0;
   // A copy of the cluster's advanced options held in the policy settings.
   virtual Vask::ClusterOptions GetPolicySettings() = 0;
   // Tries the VMs that wait again when host changes bring capacity, dead hosts or storage access.
   virtual void Reevaluate(const std::vector<Brask::Ref<Notifications::HostStateChange>> &changes) = 0;
   virtual void SetClusterConfig(const Brask::Ref<Vask::ConfigInfoEx> &config) = 0;

   // The module start: makes the manager and publishes it. True; a failure throws.
   static bool Init();
   // The published instance, or null.
   static Brask::Ref<PlacementManager> GetInstance();
   // Publishes an instance (tests publish their doubles); null withdraws it.
   static void Publish(const Brask::Ref<PlacementManager> &manager);

protected:
   virtual ~PlacementManager() = default;
};

// Appends a record of a VM that is not placed to out; host is set only when not empty; both faults
// may be null.
void AddNotPlacedVmInfo(const std::string &vmId, Vask::NotPlacedVmInfo::VmStatus status,
                        const std::string &placementType, Pektra::MethodFault *fault, Pektra::MethodFault *eventFault,
                        const std::string &host, Pektra::DataArray<Vask::NotPlacedVmInfo> &out);
// The same with the fault as event fault and no host.
void MakeNotPlacedVmInfo(const std::string &vmId, Vask::NotPlacedVmInfo::VmStatus status,
                         const std::string &placementType, Pektra::MethodFault *fault,
                         Pektra::DataArray<Vask::NotPlacedVmInfo> &out);

}  // namespace Placement
}  // namespace Vask
