// What a slave's inventory tells the master: one cluster message per change it applied (types 7
// to 11) or reservation it asks for (28), and the master's readers of them, which check the frame,
// read the record and hand it to the update queue.

#include <endian.h>

#include <cstring>
#include <sstream>

#include "zarv/vask/ravik/cluster/clusterManager.h"
#include "zarv/vask/ravik/cluster/msgConnection.h"
#include "zarv/vask/ravik/cluster/msgLib.h"
#include "zarv/vask/ravik/inventory/inventoryManager.h"

namespace Vask {
namespace Inventory {

using Brask::Ref;
using Brask::Service::kLogError;
using Brask::Service::Log;

namespace {

// The cluster message types of the state updates: the record's GetType.
enum : uint32_t { kVmStateMsg = 7, kVmHeartbeatMsg = 8, kVmAppStateMsg = 9, kDsStateMsg = 10, kHostStateMsg = 11 };

// The record's text of a message whose frame holds together: 12 + n bytes with n at offset 8.
// False, after logging the refusal, for a frame that does not.
bool ReadFrame(MsgLib::Msg *msg, const std::string &peer, const char *shortText,
               const char *mismatchText, std::string &text) {
   Brask::Service::Logger *logger = InvtLogger();
   const uint32_t body = msg->GetLength() < sizeof(MsgLib::MsgHdr) ? 0 : msg->GetBodyLength();
   if (body < sizeof(uint32_t)) {
      if (logger->level >= kLogError) {
         Log(logger, kLogError, shortText, peer);
      }
      return false;
   }
   uint32_t wireLength = 0;
   std::memcpy(&wireLength, msg->GetBody(), sizeof(wireLength));
   // Widened: a length near the top of the range must not wrap to a match.
   const uint64_t expected = static_cast<uint64_t>(le32toh(wireLength)) + sizeof(uint32_t);
   if (expected != body) {
      if (logger->level >= kLogError) {
         Log(logger, kLogError, mismatchText, expected, body, peer);
      }
      return false;
   }
   text.assign(msg->GetBody() + sizeof(uint32_t), body - sizeof(uint32_t));
   return true;
}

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

void InventoryManagerImpl::ReceiveStateUpdate(MsgConnection *connection, MsgLib::Msg *msg) {
   const std::string peer = PeerOf(connection);
   Brask::Service::Logger *logger = InvtLogger();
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
   if (!ReadFrame(msg, peer, "Short RAVIKVmReservationRequestMsg from %1. Ignore",
                  "Expected %1 got %2 from %3. Ignore", text)) {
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

void InventoryManagerImpl::QueueVmReservationRequest(const Ref<Notifications::VmReservationRequest> &request) {
   Ref<InventoryManagerImpl> self(this);
   _updateQueue->Enqueue([self, request] { self->ProcessVmReservationRequest(request); });
}

void InventoryManagerImpl::ProcessVmReservationRequest(const Ref<Notifications::VmReservationRequest> &request) {
   request->SendToMaster();
   Notifications::Notification<Notifications::VmReservationRequest> notification(request);
   Notifications::Notify(&notification);
}

}  // namespace Inventory

namespace Notifications {

using Brask::Ref;
using Brask::Service::kLogError;
using Brask::Service::Log;

void Change::SendToMaster() const { SendToMaster(Ref<Cluster::ClusterMaster>()); }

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
   Ref<MsgLib::Msg> msg(new MsgLib::Msg(static_cast<uint32_t>(sizeof(uint32_t)) + length, GetType()));
   const uint32_t wireLength = htole32(length);
   std::memcpy(msg->GetBody(), &wireLength, sizeof(wireLength));
   std::memcpy(msg->GetBody() + sizeof(wireLength), text.data(), text.size());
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
