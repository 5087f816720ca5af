#pragma once

// The inventory's state-update tests: frames as bytes, a master handle over a connection that
// keeps every frame sent, the connection of a slave as the master's reader sees it, and a listener
// that notes how many frames had left when each announcement came.

#include <endian.h>
#include <gmock/gmock.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "testing/mocks/cluster/mockClusterManager.h"
#include "testing/mocks/cluster/nullMsgConnection.h"
#include "zarv/vask/ravik/msg/msgLib.h"
#include "zarv/vask/ravik/inventory/inventoryTestSupport.h"

namespace InventoryTesting {

// Total length 12 + n, type, n, then the text: as a slave sends a record.
inline std::string Frame(uint32_t type, const std::string &text) {
   std::string frame(12, '\0');
   const uint32_t words[3] = {htole32(static_cast<uint32_t>(12 + text.size())), htole32(type),
                              htole32(static_cast<uint32_t>(text.size()))};
   std::memcpy(frame.data(), words, sizeof(words));
   return frame + text;
}

// The message of a frame's bytes; the header's length is the frame's size whatever it says.
inline Ref<MsgLib::Msg> MsgOf(const std::string &frame) {
   uint32_t type = 0;
   std::memcpy(&type, frame.data() + 4, sizeof(type));
   Ref<MsgLib::Msg> msg(new MsgLib::Msg(static_cast<uint32_t>(frame.size() - 8), le32toh(type)));
   std::memcpy(msg->GetBody(), frame.data() + 8, frame.size() - 8);
   return msg;
}

inline std::string TextOf(const Vask::Notifications::Change &change) {
   std::ostringstream out;
   change.Serialize(out);
   return out.str();
}

// Keeps the bytes of every message sent, or refuses them.
class CapturingConnection : public ClusterMocks::NullMsgConnection {
public:
   void SendMsg(MsgLib::Msg *msg) override {
      if (fail) {
         throw Brask::Exception("link down");
      }
      std::lock_guard<std::mutex> hold(_mutex);
      _frames.emplace_back(msg->GetBuffer(), msg->GetLength());
   }
   std::vector<std::string> Frames() {
      std::lock_guard<std::mutex> hold(_mutex);
      return _frames;
   }
   std::atomic<bool> fail{false};

private:
   std::mutex _mutex;
   std::vector<std::string> _frames;
};

// A slave's connection at the master: host-9 at 10.0.0.9.
class SlaveConnection : public ClusterMocks::NullMsgConnection {
public:
   SlaveConnection() { SetPeerId("host-9"); }
   void GetPeerAddress(std::string &address, uint32_t &port) override {
      address = "10.0.0.9";
      port = 8182;
   }
};

class SlaveUpdatesTest : public InventoryFixture {
protected:
   SlaveUpdatesTest() {
      ON_CALL(*manager_, GetMaster(testing::_)).WillByDefault(testing::SetArgReferee<0>(master_));
      Vask::Cluster::ClusterManager::PublishForTest(Ref<Vask::Cluster::ClusterManager>(manager_.GetPtr()));
   }
   ~SlaveUpdatesTest() override {
      Drain();
      Vask::Cluster::ClusterManager::PublishForTest({});
   }

   // This agent is no connected slave: the cluster manager has no master handle.
   void NoMaster() {
      ON_CALL(*manager_, GetMaster(testing::_))
         .WillByDefault(testing::SetArgReferee<0>(Ref<Vask::Cluster::ClusterMaster>()));
   }
   std::vector<std::string> Sent() { return toMaster_->Frames(); }
   // Through the listener the inventory registered for the frame's type.
   void DeliverFrame(const std::string &frame) {
      Ref<MsgLib::Msg> msg = MsgOf(frame);
      const MsgLib::Listener *listener = MsgLib::GetMsgTypeListener(msg->GetType());
      ASSERT_NE(listener, nullptr);
      (*listener)(fromSlave_.GetPtr(), msg.GetPtr());
   }
   void Deliver(uint32_t type, const std::string &text) { DeliverFrame(Frame(type, text)); }

   Ref<testing::NiceMock<ClusterMocks::MockClusterManager>> manager_{
      new testing::NiceMock<ClusterMocks::MockClusterManager>()};
   Ref<CapturingConnection> toMaster_{new CapturingConnection()};
   Ref<Vask::Cluster::ClusterMaster> master_{new Vask::Cluster::ClusterMaster(toMaster_, "host-1")};
   Ref<SlaveConnection> fromSlave_{new SlaveConnection()};
};

// What was announced, and how many frames had been sent by the time of each announcement.
template <class T>
class AnnouncementLog : public Vask::Notifications::NotificationHandler<T>, public Brask::ObjectImpl {
public:
   explicit AnnouncementLog(CapturingConnection *connection) : _connection(connection) {}
   void Handle(const Vask::Notifications::Notification<T> *notification) override {
      std::lock_guard<std::mutex> hold(_mutex);
      _sentBefore.push_back(_connection ? _connection->Frames().size() : 0);
      _changes.insert(_changes.end(), notification->changes.begin(), notification->changes.end());
   }
   std::vector<size_t> SentBefore() {
      std::lock_guard<std::mutex> hold(_mutex);
      return _sentBefore;
   }
   std::vector<Ref<T>> Changes() {
      std::lock_guard<std::mutex> hold(_mutex);
      return _changes;
   }

private:
   CapturingConnection *_connection;
   std::mutex _mutex;
   std::vector<size_t> _sentBefore;
   std::vector<Ref<T>> _changes;
};

}  // namespace InventoryTesting
