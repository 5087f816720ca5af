// Cluster test nodes on the hosts of the multi-host harness: the scripted election makes h1 master
// and the others its slaves over the bridge. Three nodes: h3 is then killed. Two nodes on a shared
// datastore: both heartbeat on it and h2 writes its power-on list there; h1, which may not use its
// own mount, has h2 take the datastore's lock for it.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "zarv/vask/ravik/cluster/clusterNodeTestSupport.h"

namespace {

using namespace std::chrono_literals;

class ClusterNodeNamespaceTest : public testing::Test {
protected:
   void SetUp() override {
      const std::string reason = Testing::Harness::SkipReason();
      if (!reason.empty()) {
         GTEST_SKIP() << reason;
      }
   }
   void StartNode(int i) { _nodes.Start(i); }
   void Send(int i, const std::string &command) { _nodes.Send(i, command); }
   std::string Logs(int i) { return _nodes.Logs(i); }
   bool Logged(int i, const std::string &text) { return _nodes.Logged(i, text); }
   size_t Position(int i, const std::string &text) { return _nodes.Position(i, text); }
   // Nodes h1 and h2: h1 master, h2 its admitted slave.
   void MasterAndSlave() {
      StartNode(1);
      StartNode(2);
      Send(1, "state 6 7");
      ASSERT_TRUE(Logged(1, "Am now master")) << Logs(1);
      Send(2, "join " + _nodes.Cluster().Host(1).Address() + " 8182 7 h1");
      ASSERT_TRUE(Logged(1, "node: complete state 3 master h1 quorum true slaves {h2: 0}")) << Logs(1);
      ASSERT_TRUE(Logged(2, "node: joined h1")) << Logs(2);
   }
   // The content of a file of node i's view, once check accepts it (up to a generous deadline).
   std::optional<std::string> NodeFile(int i, const std::string &path,
                                       const std::function<bool(const std::string &)> &check) {
      for (int tries = 0; tries < 600; ++tries) {
         std::ifstream in(_nodes.NodePath(i, path));
         if (in) {
            std::ostringstream content;
            content << in.rdbuf();
            if (check(content.str())) {
               return content.str();
            }
         }
         std::this_thread::sleep_for(100ms);
      }
      return std::nullopt;
   }
   bool NodeFileGone(int i, const std::string &path) {
      struct stat st {};
      for (int tries = 0; tries < 600; ++tries) {
         if (::stat(_nodes.NodePath(i, path).c_str(), &st) != 0 && errno == ENOENT) {
            return true;
         }
         std::this_thread::sleep_for(100ms);
      }
      return false;
   }

   ClusterTesting::NodeCluster _nodes;
};

TEST_F(ClusterNodeNamespaceTest, AMasterAdmitsTwoSlavesAndLosesTheOneThatDies) {
   _nodes.Init(3);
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

namespace {

// A power-on list file's version and VM count, or -1 while the file is only partly written.
int64_t VersionOf(const std::string &list) {
   std::istringstream in(list);
   int64_t version = -1;
   return in >> version ? version : -1;
}
int CountOf(const std::string &list) {
   std::istringstream in(list);
   int64_t version = 0;
   int isolated = 0;
   int count = -1;
   return in >> version >> isolated >> count ? count : -1;
}

}  // namespace

TEST_F(ClusterNodeNamespaceTest, BothNodesHeartbeatOnTheSharedDatastoreAndTheSlaveKeepsItsPowerOnListThere) {
   // A power-on list is written at most every 4 s, so the two changes below fall between two writes.
   const std::string fast = "ravik.datastoreHeartbeatWriteInterval=1\npowerOnListWriteInterval=4\n";
   _nodes.Init(2, {"ds1"}, {fast, fast});
   const std::string ds1 = _nodes.Datastores()[0];
   ASSERT_EQ("/dunmar/volumes/ds1", ds1);
   ASSERT_NO_FATAL_FAILURE(MasterAndSlave());
   Send(1, "ds 2 " + ds1 + " 1");
   Send(2, "ds 2 " + ds1 + " 1");

   const std::string folder = ds1 + "/.Tolvar-HA";
   const std::string dir = folder + "/RAVIK-fd-1";
   auto any = [](const std::string &) { return true; };
   ASSERT_TRUE(NodeFile(1, dir + "/h1-hb", any)) << Logs(1);
   ASSERT_TRUE(NodeFile(2, dir + "/h2-hb", any)) << Logs(2);
   // One datastore: each sees the other's file.
   EXPECT_TRUE(NodeFile(1, dir + "/h2-hb", any));
   for (const std::string &made : {folder, dir}) {
      struct stat st {};
      ASSERT_EQ(0, ::stat(_nodes.NodePath(1, made).c_str(), &st)) << made;
      EXPECT_EQ(0700u, st.st_mode & 07777) << made;
   }
   // The first list is empty; two changes before the next write raise its version once.
   const std::string powerOn = dir + "/h2-poweron";
   std::optional<std::string> first = NodeFile(2, powerOn, [](const std::string &list) { return CountOf(list) == 0; });
   ASSERT_TRUE(first && VersionOf(*first) > 0) << Logs(2);
   Send(2, "datastores");
   EXPECT_TRUE(Logged(2, "node: datastores accessible 1 hb 1 active 1")) << Logs(2);
   Send(2, "vm 1 " + ds1 + "/vm-1/vm-1.cfg");
   Send(2, "vm 1 " + ds1 + "/vm-2/vm-2.cfg");
   const std::string vm1 = ds1 + "/vm-1/vm-1.cfg";
   const std::string vm2 = ds1 + "/vm-2/vm-2.cfg";
   std::optional<std::string> second = NodeFile(2, powerOn, [&](const std::string &list) {
      return CountOf(list) == 2 && list.find(vm1) != std::string::npos && list.find(vm2) != std::string::npos;
   });
   ASSERT_TRUE(second) << Logs(2);
   EXPECT_EQ(VersionOf(*first) + 1, VersionOf(*second)) << *first << "----\n" << *second;
   EXPECT_EQ("0", second->substr(second->find('\n') + 1, 1)) << "not isolated";

   // h2's record no longer lists ds1: h2 removes its files; h1 goes on.
   const std::string second2 = _nodes.WriteFile("hostlist-2", _nodes.HostListXml(2, [](int i) { return i != 2; }));
   Send(1, "hostlist " + second2);
   Send(2, "hostlist " + second2);
   EXPECT_TRUE(NodeFileGone(2, dir + "/h2-hb")) << Logs(2);
   EXPECT_TRUE(NodeFileGone(2, powerOn)) << Logs(2);
   EXPECT_TRUE(NodeFile(1, dir + "/h1-hb", any));
}

TEST_F(ClusterNodeNamespaceTest, ASlaveTakesTheDatastoresLockForTheMasterAndGivesItUpWhenTold) {
   // h1 may not use its own mount of ds1. With no VM to protect, any datastore check after the
   // one that takes the lock would let it go again, so h1 checks only when told: once, after the
   // remote datastore is added (its retry time 0 lets that check try at once).
   const std::string master =
      "ravik.forceRemoteDatastore=true\nravik.acquireOnlyIfProtectedList=false\nravik.datastoreCheckTime=86400\n"
      "ravik.datastoreAcquireRetryTime=0\n";
   _nodes.Init(2, {"ds1"}, {master, ""});
   const std::string ds1 = _nodes.Datastores()[0];
   ASSERT_NO_FATAL_FAILURE(MasterAndSlave());
   Send(2, "ds 2 " + ds1 + " 1");
   ASSERT_TRUE(Logged(2, "node: queued ds " + ds1)) << Logs(2);
   Send(1, "ds 2 " + ds1 + " 1");
   ASSERT_TRUE(Logged(1, "Skipping local datastore " + ds1)) << Logs(1);
   Send(1, "ds 2 " + ds1 + " 1 host=h2");
   ASSERT_TRUE(Logged(1, "Adding remote datastore " + ds1)) << Logs(1);
   Send(1, "dscheck");

   // Through 19 and 20: h1's inventory hears that it holds the lock, which h2 holds on its behalf.
   ASSERT_TRUE(Logged(2, "ProcessAcquireDatastoreMsg: Acquiring datastore " + ds1)) << Logs(2);
   ASSERT_TRUE(Logged(1, "node: inventory lockState " + ds1 + " 1")) << Logs(1) << Logs(2);
   Send(2, "lockcheck " + ds1);
   ASSERT_TRUE(Logged(2, "node: lock " + ds1 + " 1")) << Logs(2);

   // h2 no longer mounts it for h1: h1 stops proxying through h2 and releases it with an 18.
   Send(1, "ds 0 " + ds1 + " - host=h2");
   ASSERT_TRUE(Logged(1, "No longer proxying through h2 for " + ds1)) << Logs(1);
   ASSERT_TRUE(Logged(2, "Datastore " + ds1 + " was released by the master")) << Logs(2);
   Send(2, "lockcheck " + ds1);
   EXPECT_TRUE(Logged(2, "node: lock " + ds1 + " 3")) << Logs(2);
}
