#pragma once

// The inventory's request and announcement records: what travels through its update queue besides
// the VM, host and datastore changes, and what it announces to the rest of the agent.

#include <cstdint>
#include <iosfwd>
#include <map>
#include <string>
#include <vector>

#include "tamsk/lib/brask/main/object.h"
#include "vask/vaskTypes.h"
#include "zarv/vask/public/ravikNotification.h"
#include "zarv/vask/ravik/inventory/dsStateChange.h"
#include "zarv/vask/ravik/inventory/vm.h"

namespace Vask {
namespace Notifications {

// A host asks the master to reserve failover capacity for some of its VMs; the body of cluster
// message 28.
class VmReservationRequest : public Change {
public:
   enum : uint32_t { kType = 28 };

   VmReservationRequest() = default;
   VmReservationRequest(const std::string &hostId, int64_t issueTime) : _hostId(hostId), _issueTime(issueTime) {}

   using Change::Serialize;
   using Change::ToString;
   void Serialize(std::ostream &out) const override;
   // Replaces the content of out with the text form.
   void Serialize(std::string &out) const;
   bool Deserialize(std::istream &in) override;
   bool Deserialize(const std::string &text);
   uint32_t GetType() const override { return kType; }
   // "hostId=h issueTime=42 vmId=v placementType=2", the VMs in key order.
   void ToString(std::ostream &out) const override;
   std::string ToString() const override;
   // Nothing to apply: the reservation module of the master acts on the request.
   bool Apply() override { return true; }

   std::map<std::string, Vask::PlacementType> _vms;
   std::string _hostId;
   int64_t _issueTime = 0;  // monotonic microseconds of the issuing host
};

// Asks the inventory to announce a VM's complete current state again. It has no text form.
class VmSnapshotRequest : public Change {
public:
   explicit VmSnapshotRequest(const std::string &id) : _id(id) {}
   std::string _id;
};

// The VMs of a datastore's protected-VM list, as the cluster manager handed the list over.
class InitialProtectedList : public Brask::ObjectImpl {
public:
   InitialProtectedList(const std::string &datastore, const std::vector<std::string> &vmIds)
       : _datastore(datastore), _vmIds(vmIds) {}
   std::string _datastore;
   std::vector<std::string> _vmIds;  // in the list's order
};

// The connection to the host-management service came up or went down.
class HostAgentCnxChange : public Brask::ObjectImpl {
public:
   enum : uint32_t { kDisconnected = 0, kConnected = 2 };
   explicit HostAgentCnxChange(uint32_t state_ = kDisconnected) : state(state_) {}
   uint32_t state = kDisconnected;
};

}  // namespace Notifications
}  // namespace Vask
