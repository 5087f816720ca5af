/*
 * Turns inventory changes into cluster messages and back. When sending, a change writes itself as
 * text and goes out as a length word plus that text, through the master handle the caller gives or
 * the one the cluster manager knows. When receiving, a message must pass a role check, a frame
 * check and a parse before its record reaches the update queue. Reservation and snapshot requests
 * worked off that queue are sent first and announced to local listeners afterwards. A send that
 * fails with a Brask exception is logged and goes no further, so the announcement still follows.
 */
#include "zarv/common/clusterBytes.h"
// What a slave's inventory tells the master: one cluster message per change it applied (types 7
// to 11) or reservation it asks for (28), and the master's readers of them, which check the frame,
// read the record and hand it to the update queue.

#include <endian.h>

#include <cstring>
#include <sstream>

#include "zarv/vask/ravik/interfaces/clusterManager.h"
#include "zarv/vask/ravik/msg/msgConnection.h"
#include "zarv/vask/ravik/msg/msgLib.h"
#include "zarv/vask/ravik/inventory/inventoryManager.h"
#include "zarv/vask/ravik/inventory/vm.h"

namespace Vask {
namespace Inventory {

using Brask::Ref;
using Brask::Service::kLogError;
using Brask::Service::kLogVerbose;
using Brask::Service::kLogWarning;
using Brask::Service::Log;

namespace {

// The cluster message types of the state updates: the record's GetType.
enum : uint32_t { kVmStateMsg = 7, kVmHeartbeatMsg = 8, kVmAppStateMsg = 9, kDsStateMsg = 10, kHostStateMsg = 11 };

// The record's text of a message whose frame holds together: 12 + n bytes with n at offset 8.
// False, after logging the refusal, for a frame that does not.
bool ReadFrame(MsgLib::Msg *msg, const std::string &peer, const char *shortText, const char *mismatchText,
               std::string &text) {
   Brask::Service::Logger *logger = InvtLogger();
   // A message shorter than its own header counts as having no body, so it takes the short-frame
   // exit below and its body length is never asked for.
   const uint32_t body = msg->GetLength() < sizeof(MsgLib::MsgHdr) ? 0 : msg->GetBodyLength();
   // The length word must be there in full before GetU32 reads it. A frame of 11 bytes has a body
   // of 3 and stops here.
   if (body < sizeof(uint32_t)) {
      if (logger->level >= kLogError) {
         Log(logger, kLogError, shortText, peer);
      }
      return false;
   }
   // Widened: a length near the top of the range must not wrap to a match.
   const uint64_t expected = static_cast<uint64_t>(Cluster::GetU32(msg->GetBody())) + sizeof(uint32_t);
   // Only an exact match passes, so cut-off text and trailing bytes are both refused. With n = 3
   // and four bytes of text, expected is 7 and body is 8. Both logged numbers include the length
   // word.
   if (expected != body) {
      if (logger->level >= kLogError) {
         Log(logger, kLogError, mismatchText, expected, body, peer);
      }
      return false;
   }
   // The explicit size keeps zero bytes in the text. A body of exactly 4 gives an empty text and
   // still returns true; whether that is a valid record is left to the parser.
   text.assign(msg->GetBody() + sizeof(uint32_t), body - sizeof(uint32_t));
   return true;
}

// The address serves the log lines only, and the port is dropped. Who the sender is comes from
// GetPeerId instead.
std::string PeerOf(MsgConnection *connection) {
   std::string address;
   uint32_t port = 0;
   connection->GetPeerAddress(address, port);
   return address;
}

void LogInvalid(const char *text) {
   Brask::Service::Logger *logger = InvtLogger();
   if (logger->level >= kLogError) {
      Log(logger, kLogError, text);
   }
}

}  // namespace

// Every failing step returns before anything is queued. Where a record takes the sender's id, that
// happens between the parse and the queueing, so the queued work never sees the host named in the
// text.
void InventoryManagerImpl::ReceiveStateUpdate(MsgConnection *connection, MsgLib::Msg *msg) {
   const std::string peer = PeerOf(connection);
   Brask::Service::Logger *logger = InvtLogger();
   // Only kMaster goes on; a slave, an agent starting up and an isolated master all drop the
   // message. The role is tested on arrival, before the frame is looked at.
   if (GetClusterState() != kMaster) {
      if (logger->level >= kLogError) {
         Log(logger, kLogError, "Dropping state message from %1 since I am not a master", peer);
      }
      return;
   }
   std::string text;
   if (!ReadFrame(msg, peer, "Short RAVIKStateUpdateMsg from %1", "Expected %1 got %2 from %3", text)) {
      return;
   }
   // The master trusts the connection for who reports, never the text.
   const std::string &sender = connection->GetPeerId();
   switch (msg->GetType()) {
   case kVmStateMsg: {
      Ref<Notifications::VmStateChange> change;
      if (!Notifications::NewVmStateChange(text, change)) {
         LogInvalid("Invalid vm state change data");
         return;
      }
      change->_host = sender;
      QueueVmChanges({change});
      break;
   }
   case kVmHeartbeatMsg: {
      Ref<Notifications::VmHeartbeatStateChange> change;
      if (!Notifications::NewVmHeartbeatStateChange(text, change)) {
         LogInvalid("Invalid Vm heartbeat state change data");
         return;
      }
      QueueVmHeartbeatChanges({change});
      break;
   }
   case kVmAppStateMsg: {
      Ref<Notifications::VmAppStateChange> change;
      if (!Notifications::NewVmAppStateChange(text, change)) {
         LogInvalid("Invalid Vm App state change data");
         return;
      }
      QueueVmAppStateChanges({change});
      break;
   }
   case kDsStateMsg: {
      Ref<Notifications::DsStateChange> change;
      if (!Notifications::NewDsStateChange(text, change)) {
         LogInvalid("Invalid datastore state change data");
         return;
      }
      change->hostId = sender;
      QueueDsChanges({change});
      break;
   }
   case kHostStateMsg: {
      Ref<Notifications::HostStateChange> change;
      if (!Notifications::NewHostStateChange(text, change)) {
         LogInvalid("Invalid host state change data");
         return;
      }
      change->hostId = sender;
      QueueHostChange(change);
      break;
   }
   // Any other type ends here without a log line, though its frame has been checked. A new record
   // type needs its own case.
   default:
      break;
   }
}

void InventoryManagerImpl::ReceiveVmReservationRequest(MsgConnection *connection, MsgLib::Msg *msg) {
   const std::string peer = PeerOf(connection);
   Brask::Service::Logger *logger = InvtLogger();
   if (GetClusterState() != kMaster) {
      if (logger->level >= kLogError) {
         Log(logger, kLogError, "Dropping VM reservation request message from %1 since I am not a master", peer);
      }
      return;
   }
   std::string text;
   if (!ReadFrame(msg, peer, "Short RAVIKVmReservationRequestMsg from %1. Ignore", "Expected %1 got %2 from %3. Ignore",
                  text)) {
      return;
   }
   Ref<Notifications::VmReservationRequest> request(new Notifications::VmReservationRequest());
   if (!request->Deserialize(text)) {
      LogInvalid("Invalid VM reservation request data. Ignore");
      return;
   }
   // A slave asks only in its own name: the text's host is replaced by the connection's.
   request->_hostId = connection->GetPeerId();
   QueueVmReservationRequest(request);
}

// Serves both roles: a slave's own request and one the master has just read. The closure holds
// counted references, so the manager and the request live until it has run.
void InventoryManagerImpl::QueueVmReservationRequest(const Ref<Notifications::VmReservationRequest> &request) {
   Ref<InventoryManagerImpl> self(this);
   _updateQueue->Enqueue([self, request] { self->ProcessVmReservationRequest(request); });
}

// There is no role check here. Whether a frame goes out depends on the cluster manager having a
// master handle, while the announcement is made either way.
void InventoryManagerImpl::ProcessVmReservationRequest(const Ref<Notifications::VmReservationRequest> &request) {
   request->SendToMaster();
   Notifications::Notification<Notifications::VmReservationRequest> notification(request);
   Notifications::Notify(&notification);
}

// Each request ends in one change, sent and then announced: the full state of a VM that some host
// has, or a removal. A VM that is known but has an empty hostMoIds is treated like an unknown one.
void InventoryManagerImpl::ProcessVmSnapshotRequest(const Ref<Notifications::VmSnapshotRequest> &request) {
   Brask::Service::Logger *logger = InvtLogger();
   const std::string &vmId = request->_id;
   Ref<Notifications::VmStateChange> change;
   Ref<Vm> vm;
   const bool known = GetVm(vmId, vm);
   if (known && !vm->hostMoIds.empty()) {
      change = new Notifications::VmStateChange(*vm);
      // An unset local power state counts as not running here, so the flag ends up either true or
      // false and is never left unset.
      change->_pwrLocalHost.Set(vm->localPowerState.isSet && vm->localPowerState.value == Vm::kPoweredOn);
      bool marked = false;
      {
         // The lock covers just the lookup of the mark and is released before the send and the
         // listeners run.
         ZarvMutexHold hold(_lock.GetPtr());
         marked = _ftMarks.count(vmId) != 0;
      }
      // A VM marked for fault tolerance that is not FT yet is about to become so: its old state
      // would mislead the master.
      if (marked && vm->ftState == 3) {
         // An unset field says nothing about the state, whereas leaving it alone would report 3.
         change->_ftState.Reset();
      }
      if (logger->level >= kLogVerbose) {
         Log(logger, kLogVerbose, "Construct VmStatechange with vm snapshot: %1", vmId);
      }
   } else {
      change = new Notifications::VmStateChange(vmId);
      change->_pwrLocalHost.Set(false);
      change->_removed.Set(true);
      if (logger->level >= kLogVerbose) {
         Log(logger, kLogVerbose,
             known ? "VM %1 is not on any host in the cluster - sending removed notification"
                   : "VM %1 doesn't exist in local inventory - sending removed notification",
             vmId);
      }
   }
   change->SendToMaster();
   Notifications::Notification<Notifications::VmStateChange> notification(change);
   Notifications::Notify(&notification);
}

// The lock is held from the role check through the send, so neither the role nor the inventory
// changes under it while the record is built. Nothing is announced to local listeners.
void InventoryManagerImpl::SendVmStateToMaster(const std::string &vmId) {
   Brask::Service::Logger *logger = InvtLogger();
   ZarvMutexHold hold(_lock.GetPtr());
   if (_clusterState != kSlave) {
      return;
   }
   Ref<Vm> vm;
   FindVm(vmId, vm);
   if (!vm) {
      if (logger->level >= kLogWarning) {
         Log(logger, kLogWarning, "VM %1 not in inventory so no info to send to master", vmId);
      }
      return;
   }
   // An unset connection state passes, as does 0; any other value stops the report. This comes
   // before the numCpu check, so a VM failing both gets the warning and not the error.
   if (vm->connectionState.isSet && vm->connectionState.value != 0) {
      if (logger->level >= kLogWarning) {
         Log(logger, kLogWarning, "VM %1 is invalid so no valid info to send to master", vmId);
      }
      return;
   }
   if (!vm->numCpu.isSet) {
      if (logger->level >= kLogError) {
         Log(logger, kLogError,
             "VM config of %1 should be present. Master won't get the current values until VM is powered on, which "
             "may prevent HA from restarting the VM",
             vmId);
      }
      return;
   }
   Ref<Notifications::VmStateChange>(new Notifications::VmStateChange(*vm))->SendToMaster();
}

}  // namespace Inventory

namespace Notifications {

using Brask::Ref;
using Brask::Service::kLogError;
using Brask::Service::Log;

void Change::SendToMaster() const { SendToMaster(Ref<Cluster::ClusterMaster>()); }

// With no handle given and none known to the cluster manager, the change is dropped without a log
// or an error, and the caller is not told.
void Change::SendToMaster(const Ref<Cluster::ClusterMaster> &given) const {
   Ref<Cluster::ClusterMaster> master = given;
   if (!master) {
      Ref<Cluster::ClusterManager> manager = Cluster::ClusterManager::Get();
      if (!manager) {
         return;
      }
      manager->GetMaster(master);
      if (!master) {
         return;
      }
   }
   std::string text;
   {
      std::ostringstream out;
      Serialize(out);
      text = out.str();
   }
   const uint32_t length = static_cast<uint32_t>(text.size());
   // The body is the length word plus the text: "abc" needs 4 + 3 = 7 bytes, and the word itself
   // holds 3. ReadFrame checks this same sum.
   Ref<MsgLib::Msg> msg(new MsgLib::Msg(static_cast<uint32_t>(sizeof(uint32_t)) + length, GetType()));
   Cluster::PutU32(msg->GetBody(), length);
   std::memcpy(msg->GetBody() + sizeof(uint32_t), text.data(), text.size());
   // Only Brask exceptions stop here; other kinds pass on to the caller. The change is not sent
   // again.
   try {
      master->SendMsg(msg.GetPtr());
   } catch (const Brask::Exception &e) {
      Brask::Service::Logger *logger = Inventory::InvtLogger();
      if (logger->level >= kLogError) {
         Log(logger, kLogError, "[Change::SendToMaster] Failed to send vm state update to master: %1", &e);
      }
   }
}

}  // namespace Notifications
}  // namespace Vask
