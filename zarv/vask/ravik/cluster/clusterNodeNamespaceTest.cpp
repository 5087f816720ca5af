// Three cluster test nodes on the hosts of the multi-host harness: the scripted election makes h1
// master and h2 and h3 its slaves over the bridge, and h3 is then killed.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "lib/file/tempDirTestSupport.h"
#include "testing/harness/testCluster.h"
#include "vask/vaskTypes.h"
#include "zarv/vask/ravik/cluster/clusterManagerTestSupport.h"

namespace {

using namespace std::chrono_literals;
using Brask::Ref;
using Testing::Harness::HostProcess;
using Testing::Harness::TestCluster;

class ClusterNodeNamespaceTest : public testing::Test {
protected:
   void SetUp() override {
      const std::string reason = Testing::Harness::SkipReason();
      if (!reason.empty()) {
         GTEST_SKIP() << reason;
      }
      _cluster = std::make_unique<TestCluster>(3);
      std::vector<Ref<Vask::HostInfo>> hosts;
      for (int i = 1; i <= 3; ++i) {
         const std::string name = "h" + std::to_string(i);
         hosts.push_back(ClusterTesting::Host(name, _cluster->Host(i).Address(), "T" + std::to_string(i)));
      }
      const std::string xml = ClusterTesting::Xml(ClusterTesting::List("fd-1", 1, hosts));
      for (int i = 1; i <= 3; ++i) {
         const std::string dir = _dir.path() + "/h" + std::to_string(i);
         ASSERT_EQ(0, ::mkdir(dir.c_str(), 0755));
         _dir.Write("h" + std::to_string(i) + "/hostlist", "h" + std::to_string(i) + "\n" + xml);
         _dir.Write("h" + std::to_string(i) + "/settings", "ravik.useSSL=false\nravik.tcpPort=8182\n");
         ASSERT_EQ(0, ::mkfifo((dir + "/commands").c_str(), 0600));
      }
   }
   void TearDown() override {
      for (int fd : _commands) {
         if (fd >= 0) {
            ::close(fd);
         }
      }
      _nodes.clear();
   }

   void StartNode(int i) {
      const std::string dir = _dir.path() + "/h" + std::to_string(i);
      _nodes.push_back(std::make_unique<HostProcess>(_cluster->Host(i).Start(
         {RAVIK_TEST_CLUSTER_NODE, "--dir", dir, "--config", dir + "/settings", "--commands", dir + "/commands"})));
      // The node opens its end of the pipe as it starts.
      int fd = -1;
      for (int tries = 0; tries < 600 && fd < 0; ++tries) {
         fd = ::open((dir + "/commands").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
         if (fd < 0) {
            std::this_thread::sleep_for(100ms);
         }
      }
      ASSERT_GE(fd, 0) << Logs(i);
      ::fcntl(fd, F_SETFL, 0);
      _commands[i] = fd;
      ASSERT_TRUE(Logged(i, "node: started h" + std::to_string(i) + " port 8182")) << Logs(i);
   }
   void Send(int i, const std::string &command) {
      const std::string line = command + "\n";
      ASSERT_EQ(static_cast<ssize_t>(line.size()), ::write(_commands[i], line.data(), line.size()));
   }
   std::string Logs(int i) { return _cluster->Host(i).Logs(); }
   // Up to a generous deadline.
   bool Logged(int i, const std::string &text) {
      for (int tries = 0; tries < 600; ++tries) {
         if (Logs(i).find(text) != std::string::npos) {
            return true;
         }
         std::this_thread::sleep_for(100ms);
      }
      return false;
   }
   size_t Position(int i, const std::string &text) { return Logs(i).find(text); }

   TempDir _dir;
   std::unique_ptr<TestCluster> _cluster;
   std::vector<std::unique_ptr<HostProcess>> _nodes;
   int _commands[4] = {-1, -1, -1, -1};
};

TEST_F(ClusterNodeNamespaceTest, AMasterAdmitsTwoSlavesAndLosesTheOneThatDies) {
   for (int i = 1; i <= 3; ++i) {
      StartNode(i);
   }
   Send(1, "state 6 7");
   ASSERT_TRUE(Logged(1, "Am now master")) << Logs(1);
   const std::string master = _cluster->Host(1).Address();
   Send(2, "join " + master + " 8182 7 h1");
   Send(3, "join " + master + " 8182 7 h1");
   ASSERT_TRUE(Logged(1, "node: complete state 3 master h1 quorum true slaves {h2: 0, h3: 0}")) << Logs(1);
   EXPECT_NE(std::string::npos, Position(1, "node: inventory slaveState h2 0"));
   EXPECT_NE(std::string::npos, Position(1, "node: inventory slaveState h3 0"));

   // The slave waits for the confirm before it tells its inventory.
   ASSERT_TRUE(Logged(2, "node: inventory clusterState 2")) << Logs(2);
   const size_t waiting = Position(2, "curState 4 lastState ");
   EXPECT_NE(std::string::npos, waiting) << Logs(2);
   EXPECT_LT(waiting, Position(2, "node: inventory clusterState 2"));
   ASSERT_TRUE(Logged(2, "node: complete state 2 master h1 quorum false slaves {}")) << Logs(2);

   _cluster->Host(3).Kill("KILL");
   ASSERT_TRUE(Logged(1, "DeadSlaveCnx: Dead connection")) << Logs(1);
   ASSERT_TRUE(Logged(1, "node: inventory slaveState h3 1")) << Logs(1);
   Send(1, "slaves");
   ASSERT_TRUE(Logged(1, "node: slave h2 Live")) << Logs(1);
   ASSERT_TRUE(Logged(1, "node: end")) << Logs(1);
   EXPECT_NE(std::string::npos, Position(1, "node: slave h3 ")) << Logs(1);
   EXPECT_EQ(std::string::npos, Position(1, "node: slave h3 Live")) << Logs(1);
}

}  // namespace
