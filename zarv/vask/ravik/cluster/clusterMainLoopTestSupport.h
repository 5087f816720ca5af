#pragma once

// For the tests of the main loop and the message dispatch in one process: a connection that records
// what is sent on it and how it was closed, a factory whose inventory records its calls, a recorder
// of the complete cluster states announced, and an agent "host-1" in a cluster of three hosts on
// loopback addresses whose passes the test drives.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lib/file/tempDirTestSupport.h"
#include "tamsk/lib/brask/main/logCaptureTestSupport.h"
#include "testing/mocks/cluster/nullMsgConnection.h"
#include "zarv/common/zarvTestSupport.h"
#include "zarv/vask/ravik/cluster/clusterManagerImpl.h"
#include "zarv/vask/ravik/cluster/clusterManagerTestSupport.h"
#include "zarv/vask/ravik/interfaces/clusterNotifications.h"
#include "zarv/vask/ravik/cluster/clusterSlave.h"

namespace ClusterTesting {

class RecordingConnection : public ClusterMocks::NullMsgConnection {
public:
   // thumbprint: the peer certificate's, or none.
   explicit RecordingConnection(const std::string &address = "127.0.0.2", const std::string &thumbprint = "");

   // Records the type and payload; throws a core-runtime exception while failSends is set; then
   // hands the message to onSend.
   void SendMsg(MsgLib::Msg *msg) override;
   void Close() override { closes.fetch_add(1); }
   void CloseAsync() override { asyncCloses.fetch_add(1); }
   void GetPeerAddress(std::string &address, uint32_t &port) override;
   void GetPeerBinding(Brask::Ref<Brask::System::BindingInfo> &out) override { out = _binding; }

   struct Sent {
      uint32_t type;
      std::string payload;
   };
   std::vector<Sent> SentMessages();
   std::vector<uint32_t> SentTypes();

   std::atomic<int> closes{0};
   std::atomic<int> asyncCloses{0};
   std::atomic<bool> failSends{false};
   std::function<void(MsgLib::Msg *)> onSend;

private:
   std::string _address;
   Brask::Ref<Brask::System::BindingInfo> _binding;
   std::mutex _lock;
   std::vector<Sent> _sent;
};

class InventoryFactory : public TestFactory {
public:
   using TestFactory::TestFactory;
   void QueueClusterChange(uint32_t clusterState) override;
   void UpdateSlaveState(const std::string &hostId, uint32_t slaveState) override;
   // "cluster <state>" and "slave <host id> <state>", in order.
   std::vector<std::string> Calls();
   // The host agent's product (version, build) once set; none before.
   bool GetHostProduct(std::string &version, std::string &build) override;
   void SetHostProduct(const std::string &version, const std::string &build);

private:
   std::mutex _callLock;
   std::vector<std::string> _calls;
   std::optional<std::pair<std::string, std::string>> _product;  // under _callLock
};

class StateRecorder : public Vask::Notifications::NotificationHandler<Vask::Notifications::CompleteClusterStateChange>,
                      public Brask::ObjectImpl {
public:
   void Handle(const Vask::Notifications::Notification<Vask::Notifications::CompleteClusterStateChange> *n) override;
   std::vector<Vask::Notifications::CompleteClusterState> States();

private:
   std::mutex _lock;
   std::vector<Vask::Notifications::CompleteClusterState> _states;
};

// The slave message of a host: election id, the UUID flag (and 16 bytes), padding, the host id's
// length (as given, or the true one) and the host id.
Brask::Ref<MsgLib::Msg> SlaveMsg(const std::string &hostId, bool withUuid = false, int64_t idLengthField = -1);
// A message of the type with a zeroed payload.
Brask::Ref<MsgLib::Msg> Blank(uint32_t type, uint32_t payloadLength);

class MainLoopTest : public ZarvTesting::AppTest {
protected:
   void SetUp() override;
   void TearDown() override;

   // host-1 of host-1..host-3 (127.0.0.1..3, thumbprints T1..T3), with TLS as asked.
   void StartAgent(bool tls = false);
   void Install(const std::vector<std::string> &hostIds, int64_t version);
   // A connection over which the host sent its slave message.
   Brask::Ref<RecordingConnection> Connect(const std::string &hostId);
   void Pass(int n = 1);
   void Change(uint32_t state, uint64_t id, const Brask::Ref<Vask::Cluster::ClusterMaster> &master = {});
   Vask::Cluster::ClusterManager::SlaveMap Slaves();
   size_t Count(int level, const std::string &text);
   // Waits until every queued announcement has run.
   bool Settled();

   Brask::Service::LogCapture capture_{{"Cluster"}};
   TempDir dir_;
   Brask::Ref<InventoryFactory> factory_;
   Brask::Ref<Vask::Cluster::ClusterManagerImpl> impl_;
   Brask::Ref<StateRecorder> states_{new StateRecorder()};
};

}  // namespace ClusterTesting
