// The reservation requests of this host: before a VM whose storage failed is terminated, the master
// is asked to hold failover capacity for it elsewhere. A request waits in the manager's map until
// the master answers (cluster message type 29, or in-process on the master itself); a new master
// is asked again.

#include <sstream>

#include "zarv/vask/ravik/interfaces/clusterManager.h"
#include "zarv/vask/ravik/msg/msgConnection.h"
#include "zarv/vask/ravik/inventory/inventoryManager.h"
#include "zarv/vask/ravik/inventory/inventoryNotifications.h"
#include "zarv/vask/ravik/policies/policy.h"
#include "zarv/vask/ravik/policies/vmOperations/vmOperationsManager.h"
#include "tamsk/lib/brask/system/thread.h"

namespace Vask {
namespace Policies {
namespace VmOperations {

using Brask::Service::kLogError;
using Brask::Service::kLogInfo;
using Brask::Service::kLogVerbose;
using Brask::Service::kLogWarning;
using ClusterState = Inventory::InventoryManagerImpl::ClusterState;

namespace {

// This host's id and whether it is isolated, as the cluster manager sees it; without a cluster
// manager, an empty id and not isolated.
void GetHostIdentity(std::string &hostId, bool *isolated) {
   Brask::Ref<Cluster::ClusterManager> cluster = Cluster::ClusterManager::Get();
   if (!cluster) {
      return;
   }
   if (isolated != nullptr) {
      *isolated = cluster->IsIsolated();
   }
   cluster->GetHostId(hostId);
}

}  // namespace

// --- RequestVmReservationOperation -------------------------------------------------------------

VmOperationsManager::RequestVmReservationOperation::RequestVmReservationOperation(
   const std::string &vmId, const Brask::Ref<State> &state, const ReservationCompletion &completion)
    : _vmId(vmId), _state(state), _completion(completion) {}

VmOperationsManager::RequestVmReservationOperation::~RequestVmReservationOperation() = default;

void VmOperationsManager::RequestVmReservationOperation::Start(const std::string &hostId) {
   Brask::Ref<Notifications::VmReservationRequest> request(
      new Notifications::VmReservationRequest(hostId, Brask::System::GetMonotonicMicros()));
   request->_vms[_vmId] = Vask::PlacementType::VmReservation;
   Brask::Ref<Inventory::InventoryManagerImpl> inventory = Inventory::InventoryManagerImpl::GetInstance();
   if (!inventory) {
      LogPolicy(kLogWarning, "No inventory to send the reservation request of VM %1", _vmId);
      return;
   }
   inventory->QueueVmReservationRequest(request);
}

std::string VmOperationsManager::RequestVmReservationOperation::ToString() const {
   return "RequestVmReservationOperation(" + _vmId + ")";
}

// --- RequestVmReservationCompletionVisitor -----------------------------------------------------

RequestVmReservationCompletionVisitor::~RequestVmReservationCompletionVisitor() = default;

void RequestVmReservationCompletionVisitor::Visit(TerminateState &state) {
   if (state.vmId != _vmId || state.GetProgress() != TerminateState::TerminateReservationRequested) {
      return;
   }
   // An isolated host cannot learn whether capacity is held; a VM that is to be restarted
   // whatever the cost goes ahead anyway.
   if (_result == VmReservationResult::RESOURCE_RESERVED ||
       (_result == VmReservationResult::UNKNOWN_RESOURCE && state.GetComponentState()->IsRestartAggressive(_vmId))) {
      state.ReservationGranted(_state.GetPtr());
      return;
   }
   state.ReservationFailed(_state.GetPtr(), _result == VmReservationResult::RESERVATION_FAILED);
}

// --- The manager's side ------------------------------------------------------------------------

void VmOperationsManager::PerformVmReservationRequest(const std::map<std::string, Brask::Ref<TerminateState>> &vms) {
   if (vms.empty()) {
      return;
   }
   LogPolicy(kLogInfo, "Requesting reservation on a list of %1 VMs", static_cast<uint64_t>(vms.size()));
   std::string hostId;
   bool isolated = false;
   GetHostIdentity(hostId, &isolated);

   // A plain pointer: the operation lives in this manager's map and is completed only by this
   // manager, so a counted reference would only keep the two alive through each other.
   VmOperationsManager *self = this;
   ReservationCompletion completion = [self](const std::string &vmId, const Brask::Ref<State> &state,
                                             VmReservationResult::ResultValue result) {
      self->ReservationCompleted(vmId, state, result);
   };
   ZarvMutexHold hold(_lock.GetPtr());
   for (const auto &[vmId, terminate] : vms) {
      Brask::Ref<State> state(terminate);
      if (isolated) {
         LogPolicy(kLogVerbose, "Local host is isolated. Return UNKNOWN_RESOURCE for VM %1", vmId);
         ReservationCompleted(vmId, state, VmReservationResult::UNKNOWN_RESOURCE);
         continue;
      }
      Brask::Ref<RequestVmReservationOperation> operation(new RequestVmReservationOperation(vmId, state, completion));
      if (_vmcpReservationRequests.count(vmId) != 0) {
         LogPolicy(kLogError, "VM %1 already in _vmcpReservationRequests. Overwrite with the new request", vmId);
      }
      _vmcpReservationRequests[vmId] = operation;
      operation->Start(hostId);
   }
}

void VmOperationsManager::ResendPendingReservationRequests(uint32_t clusterState) {
   std::string hostId;
   GetHostIdentity(hostId, nullptr);
   ZarvMutexHold hold(_lock.GetPtr());
   if (_vmcpReservationRequests.empty()) {
      return;
   }
   const uint64_t count = _vmcpReservationRequests.size();
   switch (clusterState) {
   case ClusterState::kSlave:
   case ClusterState::kMaster:
      LogPolicy(kLogInfo,
                "There is a new master elected. Resend all the pending %1 reservation requests to the new master",
                count);
      for (const auto &entry : _vmcpReservationRequests) {
         entry.second->Start(hostId);
      }
      break;
   case ClusterState::kUninitialized:
      LogPolicy(kLogInfo, "Host is in Uninitailized state. Remove all the pending %1 requests", count);
      _vmcpReservationRequests.clear();
      break;
   default:
      break;
   }
}

void VmOperationsManager::HandleVmReservationResultMsg(MsgConnection *connection, MsgLib::Msg *msg) {
   // Whoever answers grants the termination of a VM, so only the master we are connected to may.
   Brask::Ref<Cluster::ClusterMaster> master;
   Brask::Ref<Cluster::ClusterManager> cluster = Cluster::ClusterManager::Get();
   if (cluster) {
      cluster->GetMaster(master);
   }
   if (connection == nullptr || !master || master->GetConnection() != connection) {
      std::string address;
      uint32_t port = 0;
      if (connection != nullptr) {
         connection->GetPeerAddress(address, port);
      }
      LogPolicy(kLogError, "Dropping RAVIKVmReservationResultMsg from %1 (%2) since it is not the current master",
                connection != nullptr ? connection->GetPeerId() : std::string(), address);
      return;
   }
   Brask::Ref<VmReservationResult> result = VmReservationResult::FromMsg(msg);
   if (result) {
      ApplyReservationResults(result);
   }
}

void VmOperationsManager::ApplyReservationResults(const Brask::Ref<VmReservationResult> &result) {
   if (!result) {
      return;
   }
   ZarvMutexHold hold(_lock.GetPtr());
   for (const VmReservationResult::Entry &entry : result->GetEntries()) {
      auto found = _vmcpReservationRequests.find(entry.vmId);
      if (found == _vmcpReservationRequests.end()) {
         LogPolicy(kLogWarning, "Can't find cached vmId %1, ignore", entry.vmId);
         continue;
      }
      // The completion takes the request out of the map; it must outlive the call.
      Brask::Ref<RequestVmReservationOperation> operation = found->second;
      operation->Complete(entry.result);
   }
}

std::vector<std::string> VmOperationsManager::GetPendingReservationVms() const {
   ZarvMutexHold hold(_lock.GetPtr());
   std::vector<std::string> vms;
   for (const auto &entry : _vmcpReservationRequests) {
      vms.push_back(entry.first);
   }
   return vms;
}

void VmOperationsManager::ReservationCompleted(const std::string &vmId, const Brask::Ref<State> &state,
                                               VmReservationResult::ResultValue result) {
   LogPolicy(kLogVerbose, "Result of VM reservation for VM %1: %2", vmId, static_cast<int32_t>(result));
   RequestVmReservationCompletionVisitor visitor(vmId, state, result);
   Brask::Ref<State> current = _vmOpTable->Find(vmId);
   if (current) {
      current->Accept(&visitor);
   }
   _vmcpReservationRequests.erase(vmId);
   ArmPendingWork(GetRescanDelayMicros());
}

}  // namespace VmOperations
}  // namespace Policies
}  // namespace Vask
