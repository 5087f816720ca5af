// The key-value store between two real agents: two test hosts of the multi-host harness, each
// running the cluster test node, h1 made master by its scripted election and h2 joined as its
// slave over TCP. Commands go to each node through a named pipe; what they print lands in the
// host's log.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/file/tempDirTestSupport.h"
#include "testing/harness/testCluster.h"
#include "vask/vaskTypes.h"
#include "zarv/common/zarvTestSupport.h"
#include "zarv/vask/ravik/cluster/clusterManagerTestSupport.h"

namespace {

using namespace std::chrono_literals;
using ClusterTesting::Host;
using ClusterTesting::List;
using ClusterTesting::Xml;
using Testing::Harness::HostProcess;
using Testing::Harness::TestCluster;

// One cluster test node in a host, fed through a named pipe.
class Node {
public:
   Node(const Testing::Harness::TestHost &host, const std::string &hostId, const std::string &faultDomainId)
       : _host(host) {
      Brask::Ref<Vask::HostList> list =
         List(faultDomainId, 4, {Host("host-1", "10.213.0.1"), Host("host-2", "10.213.0.2")});
      std::ofstream(_dir.path() + "/hostlist") << hostId << "\n" << Xml(list);
      std::ofstream(_dir.path() + "/config") << "ravik.QuorumTimeout=2\n";
      _pipe = _dir.path() + "/commands";
      EXPECT_EQ(::mkfifo(_pipe.c_str(), 0600), 0);
      _process = std::make_unique<HostProcess>(host.Start(
         {RAVIK_TEST_CLUSTER_NODE, "--dir", _dir.path(), "--config", _dir.path() + "/config", "--commands", _pipe}));
      // The node opens the pipe once it has started; until then there is no reader.
      EXPECT_TRUE(ZarvTesting::Eventually([&] {
         _fd = ::open(_pipe.c_str(), O_WRONLY | O_NONBLOCK);
         return _fd >= 0;
      })) << Log();
   }
   ~Node() {
      if (_fd >= 0) {
         ::close(_fd);
      }
   }

   void Send(const std::string &command) {
      std::string line = command + "\n";
      ASSERT_EQ(::write(_fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
   }
   std::string Log() const { return _host.Logs(); }
   size_t Count(const std::string &text) const {
      std::string log = Log();
      size_t count = 0;
      for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + text.size())) {
         ++count;
      }
      return count;
   }
   bool WaitFor(const std::string &text, size_t times = 1) const {
      return ZarvTesting::Eventually([&] { return Count(text) >= times; });
   }

private:
   const Testing::Harness::TestHost &_host;
   TempDir _dir;
   std::string _pipe;
   int _fd = -1;
   std::unique_ptr<HostProcess> _process;
};

class KvStoreNamespaceTest : public testing::Test {
protected:
   void SetUp() override {
      const std::string reason = Testing::Harness::SkipReason();
      if (!reason.empty()) {
         GTEST_SKIP() << reason;
      }
      _cluster = std::make_unique<TestCluster>(2);
   }
   // h1 as master; a write without a live slave is refused for want of quorum.
   void StartMaster() {
      _master = std::make_unique<Node>(_cluster->Host("h1"), "host-1", "fd-1");
      _master->Send("state 6 7");
      // The main loop has taken the role over once the complete state says so.
      ASSERT_TRUE(_master->WaitFor("node: complete state 3")) << _master->Log();
      _master->Send("setkey k0 v0");
      ASSERT_TRUE(_master->WaitFor("node: setkey k0 false")) << _master->Log();
      EXPECT_EQ(_master->Count("SetKey Write failed. Reason: No Quorum"), 1u) << _master->Log();
   }
   // h2 joined as slave, with a host list of the given fault domain.
   void JoinSlave(const std::string &faultDomainId) {
      _slave = std::make_unique<Node>(_cluster->Host("h2"), "host-2", faultDomainId);
      _slave->Send("join 10.213.0.1 8182 7 host-1");
      ASSERT_TRUE(_slave->WaitFor("node: joined host-1")) << _slave->Log();
      // Proposals are taken only once the slave's main loop has taken its role over.
      ASSERT_TRUE(_slave->WaitFor("node: complete state 2")) << _slave->Log();
      ASSERT_TRUE(_master->WaitFor("quorum true")) << _master->Log();
   }

   std::unique_ptr<TestCluster> _cluster;
   std::unique_ptr<Node> _master;
   std::unique_ptr<Node> _slave;
};

TEST_F(KvStoreNamespaceTest, AKeySetOnTheMasterReachesItsSlaveAndEachWatcherRunsOnce) {
   StartMaster();
   JoinSlave("fd-1");
   _master->Send("watch k");
   _slave->Send("watch k");
   ASSERT_TRUE(_slave->WaitFor("node: watching k")) << _slave->Log();
   _master->Send("setkey k v");
   ASSERT_TRUE(_master->WaitFor("node: setkey k ")) << _master->Log();
   EXPECT_EQ(_master->Count("node: setkey k true"), 1u) << _master->Log();
   _slave->Send("getkey k");
   ASSERT_TRUE(_slave->WaitFor("node: getkey k ")) << _slave->Log();
   EXPECT_EQ(_slave->Count("node: getkey k = v"), 1u) << _slave->Log();
   EXPECT_TRUE(_master->WaitFor("node: watched k")) << _master->Log();
   EXPECT_TRUE(_slave->WaitFor("node: watched k")) << _slave->Log();

   _slave->Send("setkey x y");
   ASSERT_TRUE(_slave->WaitFor("node: setkey x false")) << _slave->Log();
   EXPECT_EQ(_slave->Count("SetKey Write failed. Reason: Not a master"), 1u);

   // The delete goes the same way; the watchers hear of the key once more each.
   _master->Send("deletekey k");
   ASSERT_TRUE(_master->WaitFor("node: deletekey k true")) << _master->Log();
   _slave->Send("getkey k");
   ASSERT_TRUE(_slave->WaitFor("node: getkey k absent")) << _slave->Log();
   EXPECT_TRUE(_master->WaitFor("node: watched k", 2));
   EXPECT_TRUE(_slave->WaitFor("node: watched k", 2));
   ZarvTesting::Briefly();
   EXPECT_EQ(_master->Count("node: watched k"), 2u) << _master->Log();
   EXPECT_EQ(_slave->Count("node: watched k"), 2u) << _slave->Log();
}

// The slave's host list names another fault domain, so its store refuses the master's version and
// it answers 0.
TEST_F(KvStoreNamespaceTest, ARefusingSlaveLeavesTheMasterWaitingTheWholeTimeoutWithItsValue) {
   StartMaster();
   JoinSlave("fd-2");
   auto start = std::chrono::steady_clock::now();
   _master->Send("setkey k v");
   ASSERT_TRUE(_master->WaitFor("node: setkey k ")) << _master->Log();
   auto waited = std::chrono::steady_clock::now() - start;
   EXPECT_EQ(_master->Count("node: setkey k false"), 1u) << _master->Log();
   EXPECT_GE(waited, 1900ms);
   EXPECT_EQ(_master->Count("Timed out awaiting quorum"), 1u) << _master->Log();
   EXPECT_EQ(_master->Count("No quorum to accept the proposal"), 1u) << _master->Log();
   EXPECT_TRUE(_slave->WaitFor("Sent ack (=0) to master")) << _slave->Log();
   _master->Send("getkey k");
   ASSERT_TRUE(_master->WaitFor("node: getkey k = v")) << _master->Log();
}

}  // namespace
