#include "zarv/vask/ravik/cluster/clusterMainLoopTestSupport.h"

#include <endian.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "tamsk/lib/brask/main/exception.h"
#include "tamsk/lib/brask/ssl/sslBindingInfo.h"
#include "vask/vaskTypes.h"
#include "zarv/vask/ravik/cluster/clusterHostList.h"
#include "zarv/vask/ravik/cluster/clusterPingTestSupport.h"
#include "zarv/vask/ravik/cluster/clusterSettings.h"

namespace ClusterTesting {

using Brask::Ref;
using namespace Vask::Cluster;

RecordingConnection::RecordingConnection(const std::string &address, const std::string &thumbprint)
    : _address(address) {
   if (!thumbprint.empty()) {
      _binding = Ref<Brask::System::BindingInfo>(new Brask::Ssl::SSLBindingInfoImpl("", nullptr, 0, thumbprint));
   }
}

// The message is recorded before a failure is raised, so a refused send still shows up in
// SentMessages. onSend runs after _lock is released, which lets the callback read the recorded
// messages without deadlocking on the non-recursive mutex.
void RecordingConnection::SendMsg(MsgLib::Msg *msg) {
   {
      std::lock_guard<std::mutex> hold(_lock);
      _sent.push_back({msg->GetType(), std::string(msg->GetBody(), msg->GetBodyLength())});
   }
   if (failSends.load()) {
      throw Brask::IOException("send failed in a test");
   }
   if (onSend) {
      onSend(msg);
   }
}

void RecordingConnection::GetPeerAddress(std::string &address, uint32_t &port) {
   address = _address;
   port = 8182;
}

std::vector<RecordingConnection::Sent> RecordingConnection::SentMessages() {
   std::lock_guard<std::mutex> hold(_lock);
   return _sent;
}

std::vector<uint32_t> RecordingConnection::SentTypes() {
   std::vector<uint32_t> types;
   // SentMessages takes _lock and returns a copy, so this method must not hold the lock itself.
   for (const Sent &sent : SentMessages()) {
      types.push_back(sent.type);
   }
   return types;
}

void InventoryFactory::QueueClusterChange(uint32_t clusterState) {
   std::lock_guard<std::mutex> hold(_callLock);
   _calls.push_back("cluster " + std::to_string(clusterState));
}

void InventoryFactory::UpdateSlaveState(const std::string &hostId, uint32_t slaveState) {
   std::lock_guard<std::mutex> hold(_callLock);
   _calls.push_back("slave " + hostId + " " + std::to_string(slaveState));
}

bool InventoryFactory::GetHostProduct(std::string &version, std::string &build) {
   std::lock_guard<std::mutex> hold(_callLock);
   // Until a product is set, both output strings keep what the caller had in them.
   if (!_product) {
      return false;
   }
   version = _product->first;
   build = _product->second;
   return true;
}

void InventoryFactory::SetHostProduct(const std::string &version, const std::string &build) {
   std::lock_guard<std::mutex> hold(_callLock);
   _product.emplace(version, build);
}

std::vector<std::string> InventoryFactory::Calls() {
   std::lock_guard<std::mutex> hold(_callLock);
   return _calls;
}

void StateRecorder::Handle(
   const Vask::Notifications::Notification<Vask::Notifications::CompleteClusterStateChange> *n) {
   std::lock_guard<std::mutex> hold(_lock);
   // One notification can carry several changes. They are appended in order under a single hold,
   // so States never returns half a notification.
   for (const auto &change : n->changes) {
      _states.push_back(change->state);
   }
}

std::vector<Vask::Notifications::CompleteClusterState> StateRecorder::States() {
   std::lock_guard<std::mutex> hold(_lock);
   return _states;
}

// Layout, integers little-endian: id 7 in bytes 0 to 7, the flag in byte 8, the UUID in 9 to 24,
// padding in 25 to 27, the length field in 28 to 31, then the host id without a terminator. For
// "host-2" the body is 32 + 6 = 38 bytes.
Ref<MsgLib::Msg> SlaveMsg(const std::string &hostId, bool withUuid, int64_t idLengthField) {
   const uint32_t length = static_cast<uint32_t>(hostId.size());
   Ref<MsgLib::Msg> msg(new MsgLib::Msg(32 + length, 0));
   char *body = msg->GetBody();
   std::memset(body, 0, 32);
   const uint64_t id = htole64(7);
   std::memcpy(body, &id, 8);
   if (withUuid) {
      body[8] = 1;
      std::memset(body + 9, 0x5a, 16);
   }
   // A negative idLengthField selects the true length. Any other value is written as given while
   // the body keeps its real size, so 100 with "host-2" makes a message that claims more than it
   // holds.
   const uint32_t field = htole32(idLengthField < 0 ? length : static_cast<uint32_t>(idLengthField));
   std::memcpy(body + 28, &field, 4);
   std::memcpy(body + 32, hostId.data(), length);
   return msg;
}

Ref<MsgLib::Msg> Blank(uint32_t type, uint32_t payloadLength) {
   Ref<MsgLib::Msg> msg(new MsgLib::Msg(payloadLength, type));
   std::memset(msg->GetBody(), 0, payloadLength);
   return msg;
}

void MainLoopTest::SetUp() {
   if (!PingTesting::CanOpenIcmp()) {
      GTEST_SKIP() << PingTesting::kNoIcmpReason;
   }
   Vask::Notifications::StartNotificationsModule();
   Vask::Notifications::AddListener<Vask::Notifications::CompleteClusterStateChange>(states_.GetPtr());
}

void MainLoopTest::TearDown() {
   Vask::Notifications::RemoveListener<Vask::Notifications::CompleteClusterStateChange>(states_.GetPtr());
   if (HasFailure()) {
      for (const auto &r : capture_.Records()) {
         printf("LOG %s: %.300s\n", r.logger.c_str(), r.text.c_str());
      }
   }
   // impl_ is null in a test that was skipped or never called StartAgent, and then there is no
   // queue to drain.
   if (impl_) {
      EXPECT_TRUE(Settled());
      EXPECT_TRUE(factory_->WaitStoresDone());
      testing::Mock::AllowLeak(factory_->election.GetPtr());
      testing::Mock::AllowLeak(factory_->persistence.GetPtr());
      // As in the agent, the manager outlives what its queues and pingers may still run.
      static auto *kept = new std::vector<Ref<ClusterManagerImpl>>();
      kept->push_back(impl_);
   }
   // The settings outlive the fixture, so the short poll interval from StartAgent would otherwise
   // carry over into the next test.
   SetClusterSettings(ClusterSettings());
}

void MainLoopTest::StartAgent(bool tls) {
   ZarvTesting::ScopedSetting ssl("ravik.useSSL", tls ? "true" : "false");
   factory_ = Brask::MakeRef<InventoryFactory>(dir_.path() + "/");
   impl_ = Brask::MakeRef<ClusterManagerImpl>(factory_);
   impl_->Init();
   impl_->SetHostId("host-1");
   Install({"host-1", "host-2", "host-3"}, 1);
   impl_->GetMembershipQueue()->Start(true);
   // An idle pass ends at once.
   ClusterSettings settings = GetClusterSettings();
   settings.clusterPollIntervalMs = 1;
   SetClusterSettings(settings);
}

void MainLoopTest::Install(const std::vector<std::string> &hostIds, int64_t version) {
   std::vector<Ref<Vask::HostInfo>> hosts;
   for (const std::string &id : hostIds) {
      const std::string n = id.substr(id.find('-') + 1);
      hosts.push_back(Host(id, "127.0.0." + n, "T" + n));
   }
   Ref<Vask::HostList> list = List("fd-1", version, hosts);
   impl_->ReplaceHostList(ClusterHostList::Create(list, Xml(list)));
}

Ref<RecordingConnection> MainLoopTest::Connect(const std::string &hostId) {
   const std::string n = hostId.substr(hostId.find('-') + 1);
   // Derived from the id in the same way as in Install, so the peer's address and thumbprint agree
   // with the host's entry in the list.
   Ref<RecordingConnection> connection(new RecordingConnection("127.0.0." + n, "T" + n));
   impl_->ReadComplete(connection.GetPtr(), SlaveMsg(hostId).GetPtr());
   return connection;
}

void MainLoopTest::Pass(int n) {
   for (int i = 0; i < n; ++i) {
      impl_->MainLoopPass();
   }
}

void MainLoopTest::Change(uint32_t state, uint64_t id, const Ref<ClusterMaster> &master) {
   impl_->ChangeElectionState(id, state, master);
}

ClusterManager::SlaveMap MainLoopTest::Slaves() {
   ClusterManager::SlaveMap slaves;
   impl_->GetSlaves(slaves);
   return slaves;
}

size_t MainLoopTest::Count(int level, const std::string &text) {
   std::vector<std::string> lines = ZarvTesting::Texts(capture_, level, "Cluster");
   // Counts lines equal to the whole text; a line that merely contains it does not match.
   return static_cast<size_t>(std::count(lines.begin(), lines.end(), text));
}

bool MainLoopTest::Settled() {
   // The queue is empty once its single worker took the last item; an item it runs is over once a
   // marker queued behind it ran.
   auto ran = std::make_shared<std::atomic<bool>>(false);
   // The item owns a share of the flag instead of a reference to a local, because it may still run
   // after this method has stopped waiting and returned.
   impl_->GetMembershipQueue()->Enqueue([ran] { ran->store(true); });
   return ZarvTesting::Eventually([&] { return ran->load(); });
}

}  // namespace ClusterTesting
