// Three cluster test nodes on the hosts of the multi-host harness: the scripted election makes h1
// master and h2 and h3 its slaves over the bridge, and h3 is then killed.

#include <gtest/gtest.h>

#include <string>

#include "zarv/vask/ravik/cluster/clusterNodeTestSupport.h"

namespace {

class ClusterNodeNamespaceTest : public testing::Test {
protected:
   void SetUp() override {
      const std::string reason = Testing::Harness::SkipReason();
      if (!reason.empty()) {
         GTEST_SKIP() << reason;
      }
      _nodes.Init(3);
   }
   void StartNode(int i) { _nodes.Start(i); }
   void Send(int i, const std::string &command) { _nodes.Send(i, command); }
   std::string Logs(int i) { return _nodes.Logs(i); }
   bool Logged(int i, const std::string &text) { return _nodes.Logged(i, text); }
   size_t Position(int i, const std::string &text) { return _nodes.Position(i, text); }

   ClusterTesting::NodeCluster _nodes;
};

TEST_F(ClusterNodeNamespaceTest, AMasterAdmitsTwoSlavesAndLosesTheOneThatDies) {
   for (int i = 1; i <= 3; ++i) {
      StartNode(i);
   }
   Send(1, "state 6 7");
   ASSERT_TRUE(Logged(1, "Am now master")) << Logs(1);
   const std::string master = _nodes.Cluster().Host(1).Address();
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

   _nodes.Cluster().Host(3).Kill("KILL");
   ASSERT_TRUE(Logged(1, "DeadSlaveCnx: Dead connection")) << Logs(1);
   ASSERT_TRUE(Logged(1, "node: inventory slaveState h3 1")) << Logs(1);
   Send(1, "slaves");
   ASSERT_TRUE(Logged(1, "node: slave h2 Live")) << Logs(1);
   ASSERT_TRUE(Logged(1, "node: end")) << Logs(1);
   EXPECT_NE(std::string::npos, Position(1, "node: slave h3 ")) << Logs(1);
   EXPECT_EQ(std::string::npos, Position(1, "node: slave h3 Live")) << Logs(1);
}

}  // namespace
