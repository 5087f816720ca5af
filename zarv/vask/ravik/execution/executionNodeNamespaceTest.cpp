// Cluster test nodes on three hosts of the multi-host harness, each with its execution manager: h1
// is master, h2 and h3 its slaves over the bridge. The master's recommendation becomes a command
// run on h1 itself and one command per slave sent as message 12; every host refuses the actions
// (the nodes have no shares), and the slaves' failures come back in one message 13 each.

#include <gtest/gtest.h>

#include <string>

#include "zarv/vask/ravik/cluster/clusterNodeTestSupport.h"

namespace {

class ExecutionNodeNamespaceTest : public testing::Test {
protected:
   void SetUp() override {
      const std::string reason = Testing::Harness::SkipReason();
      if (!reason.empty()) {
         GTEST_SKIP() << reason;
      }
   }

   ClusterTesting::NodeCluster _nodes;
};

TEST_F(ExecutionNodeNamespaceTest, TheMastersCommandsReachItselfAndItsSlavesAndTheirFailuresComeBack) {
   const std::string batch = "ravik.executionUpdateBatchIntervalSeconds=1";
   _nodes.Init(3, {}, {batch, batch, batch});
   for (int i = 1; i <= 3; ++i) {
      _nodes.Start(i);
   }
   _nodes.Send(1, "state 6 7");
   ASSERT_TRUE(_nodes.Logged(1, "Am now master")) << _nodes.Logs(1);
   const std::string master = _nodes.Cluster().Host(1).Address();
   _nodes.Send(2, "join " + master + " 8182 7 h1");
   _nodes.Send(3, "join " + master + " 8182 7 h1");
   ASSERT_TRUE(_nodes.Logged(1, "node: complete state 3 master h1 quorum true slaves {h2: 0, h3: 0}"))
      << _nodes.Logs(1);
   ASSERT_TRUE(_nodes.Logged(1, "node: inventory clusterState 3")) << _nodes.Logs(1);
   ASSERT_TRUE(_nodes.Logged(2, "node: inventory clusterState 2")) << _nodes.Logs(2);
   ASSERT_TRUE(_nodes.Logged(3, "node: inventory clusterState 2")) << _nodes.Logs(3);

   _nodes.Send(1, "execute vm-1@h1 vm-2@h2 vm-3@h3 vm-4@h2 vm-5@h9");
   ASSERT_TRUE(_nodes.Logged(1, "node: executed 1")) << _nodes.Logs(1);
   const std::string refused = "=tamsk.fault.InvalidState";
   // The master's own command ran here and reports at once, with the action's operation id.
   EXPECT_TRUE(_nodes.Logged(1, "node: results 0 __localhost__ vm-1" + refused + " op h1:1:")) << _nodes.Logs(1);
   // A host that is no slave fails its VM with the command's id.
   EXPECT_TRUE(_nodes.Logged(1, "node: results 0 h9 vm-5=tamsk.fault.HostConnectFault op h1:4:")) << _nodes.Logs(1);
   // Each slave's failures travel in one update, named by the slave's connection, with the first
   // action's operation id.
   EXPECT_TRUE(_nodes.Logged(1, "node: results 0 h2 vm-2" + refused + " vm-4" + refused + " op h1:2:"))
      << _nodes.Logs(1) << _nodes.Logs(2);
   EXPECT_TRUE(_nodes.Logged(1, "node: results 0 h3 vm-3" + refused + " op h1:3:")) << _nodes.Logs(1) << _nodes.Logs(3);
   EXPECT_EQ(_nodes.Logs(2).find("node: results"), std::string::npos) << "a slave does not call placement itself";

   // A slave is no master.
   _nodes.Send(2, "execute vm-6@h3");
   EXPECT_TRUE(_nodes.Logged(2, "node: executed 0")) << _nodes.Logs(2);
}

}  // namespace
