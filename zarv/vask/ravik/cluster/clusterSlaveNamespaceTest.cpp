// The master's judgement of a slave over a real network: two test hosts of the multi-host harness,
// the master's side in h1 (this test program run again inside the host, as a probe) and a
// heartbeat answerer standing in for the slave's agent in h2. The probe heartbeats the slave over
// TCP and pings it over ICMP with the real pinger, on the real clock with short time-outs, and
// writes each change of state to the host's log.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tamsk/lib/brask/main/exception.h"
#include "tamsk/lib/brask/system/thread.h"
#include "testing/harness/testCluster.h"
#include "testing/mocks/cluster/nullMsgConnection.h"
#include "vask/vaskTypes.h"
#include "zarv/common/zarvTestSupport.h"
#include "zarv/common/zarvTime.h"
#include "zarv/vask/ravik/cluster/clusterHostList.h"
#include "zarv/vask/ravik/cluster/clusterManagerImpl.h"
#include "zarv/vask/ravik/cluster/clusterPing.h"
#include "zarv/vask/ravik/cluster/clusterPingTestSupport.h"
#include "zarv/vask/ravik/cluster/clusterSlave.h"
#include "zarv/vask/ravik/msg/msgConnection.h"
#include "zarv/vask/ravik/msg/msgLib.h"

namespace {

using namespace std::chrono_literals;
using namespace Vask::Cluster;
using Brask::Ref;
using Testing::Harness::HostProcess;
using Testing::Harness::TestCluster;

using ZarvCommon::kMillisecond;
constexpr uint16_t kPort = 8182;
const char kProbeFilter[] = "--gtest_filter=SlaveNamespaceProbe.DISABLED_Master";

// Answers every heartbeat (type 3) of one master connection with a heartbeat reply (type 2).
const char kAnswerer[] = R"(
import socket, struct
server = socket.socket()
server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
server.bind(('0.0.0.0', 8182))
server.listen(1)
connection, _ = server.accept()
pending = b''
while True:
    data = connection.recv(4096)
    if not data:
        break
    pending += data
    while len(pending) >= 8:
        length, kind = struct.unpack('<II', pending[:8])
        if len(pending) < length:
            break
        pending = pending[length:]
        if kind == 3:
            connection.sendall(struct.pack('<II', 8, 2))
)";

void Say(const std::string &line) {
   std::printf("probe: %s\n", line.c_str());
   std::fflush(stdout);
}

// The master's connection to the slave over a plain TCP socket; a reader thread hands heartbeat
// replies to the slave and tells it when the connection ends.
class SocketConnection : public ClusterMocks::NullMsgConnection {
public:
   explicit SocketConnection(int fd) : _fd(fd) {}
   ~SocketConnection() override {
      Stop();
      ::close(_fd);
   }
   // Ends the reader; the slave it reports to may go after this.
   void Stop() {
      ::shutdown(_fd, SHUT_RDWR);
      if (_reader.joinable()) {
         _reader.join();
      }
   }

   void Read(ClusterSlave *slave) {
      _reader = std::thread([this, slave] {
         MsgLib::MsgHdr header;
         while (::recv(_fd, &header, sizeof(header), MSG_WAITALL) == static_cast<ssize_t>(sizeof(header))) {
            if (le32toh(header.type) == kHeartbeatReplyMsg) {
               slave->HeartbeatReplied();
               _replies.fetch_add(1);
            }
         }
         slave->SetConnectionDead();
      });
   }
   int Replies() const { return _replies.load(); }

   void SendMsg(MsgLib::Msg *msg) override {
      if (::send(_fd, msg->GetBuffer(), msg->GetLength(), MSG_NOSIGNAL) != static_cast<ssize_t>(msg->GetLength())) {
         throw Brask::IOException(std::strerror(errno));
      }
   }

private:
   int _fd;
   std::thread _reader;
   std::atomic<int> _replies{0};
};

// The real cluster manager's slave operations, with short time-outs, the probe's own pinger and
// the replies routed straight to the one slave.
class ProbeManager : public ClusterManagerImpl {
public:
   explicit ProbeManager(const Ref<ClusterPing> &ping) : _ping(ping) {}
   Ref<ClusterPing> GetPing() override { return _ping; }
   HostPinger::Callback GetPingReplyCallback() override {
      return [this](HostPinger *, const std::string &, const std::string &, uint64_t) {
         if (ClusterSlave *slave = _slave.load()) {
            slave->IcmpReplied();
         }
      };
   }
   SlaveLivenessSettings GetSlaveLivenessSettings() override {
      SlaveLivenessSettings settings;
      settings.hostTimeout = 2000 * kMillisecond;
      settings.datastoreHBCheckingStartTime = 1000 * kMillisecond;
      settings.icmpPingInterval = 200 * kMillisecond;
      settings.icmpPingTimeout = 2000 * kMillisecond;
      settings.deadIcmpPingInterval = 500 * kMillisecond;
      return settings;
   }
   std::atomic<ClusterSlave *> _slave{nullptr};

private:
   Ref<ClusterPing> _ping;
};

int Connect(const std::string &address) {
   sockaddr_in peer{};
   peer.sin_family = AF_INET;
   peer.sin_port = htons(kPort);
   inet_pton(AF_INET, address.c_str(), &peer.sin_addr);
   auto end = std::chrono::steady_clock::now() + 30s;
   while (std::chrono::steady_clock::now() < end) {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (::connect(fd, reinterpret_cast<sockaddr *>(&peer), sizeof(peer)) == 0) {
         return fd;
      }
      ::close(fd);
      std::this_thread::sleep_for(50ms);  // the answerer is still starting
   }
   return -1;
}

// The probe, run only inside a test host (RAVIK_PROBE_TARGET names the slave). In mode "hold" it
// ends once the slave stayed RAVIKUnreachable for three ICMP time-outs, in mode "dead" once the
// slave is Dead; each change of state is written as "probe: state <name>".
TEST(SlaveNamespaceProbe, DISABLED_Master) {
   const char *target = std::getenv("RAVIK_PROBE_TARGET");
   const char *mode = std::getenv("RAVIK_PROBE_MODE");
   ASSERT_TRUE(target != nullptr && mode != nullptr) << "run by the namespace tests only";
   ZarvTesting::Settings();
   ClusterPing::SetMinPingTimerTime(100 * kMillisecond);
   Ref<ProbeManager> manager(new ProbeManager(ClusterPing::Create({})));
   int fd = Connect(target);
   ASSERT_GE(fd, 0) << "cannot connect to " << target;
   Ref<SocketConnection> connection(new SocketConnection(fd));
   Ref<Vask::HostInfo> info(new Vask::HostInfo());
   info->hostId = "host-2";
   Ref<ClusterHostInfo> record(new ClusterHostInfo(info));
   record->addresses.push_back(PingTesting::Address(target));
   Ref<ClusterSlave> slave(new ClusterSlave(manager.GetPtr(), 1, Ref<MsgConnection>(connection.GetPtr()), record, 1,
                                            Brask::System::GetMonotonicMicros()));
   manager->_slave.store(slave.GetPtr());
   connection->Read(slave.GetPtr());

   const SlaveLivenessSettings settings = manager->GetSlaveLivenessSettings();
   uint32_t shown = kSlaveLive;
   bool saidReplies = false;
   auto unreachableSince = std::chrono::steady_clock::time_point::max();
   auto end = std::chrono::steady_clock::now() + 90s;
   bool done = false;
   while (!done && std::chrono::steady_clock::now() < end) {
      slave->Check();
      uint32_t state = slave->GetState();
      if (state != shown) {
         shown = state;
         Say(std::string("state ") + SlaveStateToString(state));
         if (state == kSlaveUnreachable) {
            unreachableSince = std::chrono::steady_clock::now();
         }
      }
      if (!saidReplies && connection->Replies() >= 3) {
         saidReplies = true;
         Say("replies 3");
      }
      if (std::string(mode) == "dead") {
         done = state == kSlaveDead;
      } else if (state == kSlaveDead) {
         break;
      } else if (state == kSlaveUnreachable && std::chrono::steady_clock::now() - unreachableSince >
                                                  std::chrono::microseconds(3 * settings.icmpPingTimeout)) {
         Say("held RAVIKUnreachable");
         done = true;
      }
      std::this_thread::sleep_for(100ms);  // the main loop's poll interval, shortened
   }
   connection->Stop();
   manager->_slave.store(nullptr);
   slave->GetPinger()->Stop();
   EXPECT_TRUE(done);
}

class SlaveNamespaceTest : public testing::Test {
protected:
   void SetUp() override {
      const std::string reason = Testing::Harness::SkipReason();
      if (!reason.empty()) {
         GTEST_SKIP() << reason;
      }
      _cluster = std::make_unique<TestCluster>(2);
   }

   // Starts the answerer in h2 and the probe in h1, and waits until heartbeats are answered.
   void StartProbe(const std::string &mode) {
      _answerer = std::make_unique<HostProcess>(_cluster->Host("h2").Start({"python3", "-c", kAnswerer}));
      char self[4096];
      ssize_t length = ::readlink("/proc/self/exe", self, sizeof(self) - 1);
      ASSERT_GT(length, 0);
      self[length] = '\0';
      _probe = std::make_unique<HostProcess>(_cluster->Host("h1").Start(
         {"/usr/bin/env", "RAVIK_PROBE_TARGET=" + _cluster->Host("h2").Address(), "RAVIK_PROBE_MODE=" + mode, self,
          kProbeFilter, "--gtest_also_run_disabled_tests"}));
      ASSERT_TRUE(ZarvTesting::Eventually([&] { return Logged("probe: replies 3"); })) << ProbeLog();
   }
   std::string ProbeLog() { return _cluster->Host("h1").Logs(); }
   bool Logged(const std::string &line) { return ProbeLog().find(line + "\n") != std::string::npos; }
   // Whether the log holds the lines in this order (other output may stand between them).
   bool LoggedInOrder(const std::vector<std::string> &lines) {
      std::string log = ProbeLog();
      size_t at = 0;
      for (const std::string &line : lines) {
         at = log.find(line + "\n", at);
         if (at == std::string::npos) {
            return false;
         }
         at += line.size();
      }
      return true;
   }
   // The probe's exit code, up to a generous deadline.
   int ProbeExit() { return _probe->Wait(120s).value_or(-1); }

   std::unique_ptr<TestCluster> _cluster;
   std::unique_ptr<HostProcess> _answerer;
   std::unique_ptr<HostProcess> _probe;
};

// Its kernel still answers ICMP, so a slave whose agent died is unreachable, not dead.
TEST_F(SlaveNamespaceTest, KilledAgentStaysUnreachable) {
   StartProbe("hold");
   EXPECT_FALSE(_cluster->Host("h2").Kill("KILL").empty());
   EXPECT_EQ(ProbeExit(), 0) << ProbeLog();
   EXPECT_TRUE(LoggedInOrder({"probe: state RAVIKUnreachable", "probe: held RAVIKUnreachable"})) << ProbeLog();
   EXPECT_FALSE(Logged("probe: state Dead")) << ProbeLog();
}

// With the link down neither heartbeats nor pings pass: without heartbeat datastores, Dead.
TEST_F(SlaveNamespaceTest, DownedLinkEndsInDead) {
   StartProbe("dead");
   _cluster->Isolate("h2");
   EXPECT_EQ(ProbeExit(), 0) << ProbeLog();
   EXPECT_TRUE(LoggedInOrder({"probe: state RAVIKUnreachable", "probe: state Dead"})) << ProbeLog();
}

}  // namespace
