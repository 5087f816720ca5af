// Cluster test nodes on the hosts of the multi-host harness: the scripted election makes h1 master
// and the others its slaves over the bridge. Three nodes: h3 is then killed. Two nodes on a shared
// datastore: both heartbeat on it and h2 writes its power-on list there; h1, which may not use its
// own mount, has h2 take the datastore's lock for it.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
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
   }
   // Hosts h1..hN, each node with the settings (extra per host) and the host list whose records
   // list the heartbeat datastores.
   void Bring(int hosts, const std::vector<std::string> &datastores = {}, const std::vector<std::string> &extra = {}) {
      _cluster = std::make_unique<TestCluster>(hosts);
      for (const std::string &name : datastores) {
         _datastores.push_back(_cluster->AddDatastore(name));
      }
      for (int i = 1; i <= hosts; ++i) {
         const std::string name = "h" + std::to_string(i);
         ASSERT_EQ(0, ::mkdir(Dir(i).c_str(), 0755));
         _dir.Write(name + "/hostlist", name + "\n" + HostListXml(1, [](int) { return true; }));
         _dir.Write(name + "/settings", "ravik.useSSL=false\nravik.tcpPort=8182\n" +
                                            (static_cast<size_t>(i) <= extra.size() ? extra[i - 1] : std::string()));
         ASSERT_EQ(0, ::mkfifo((Dir(i) + "/commands").c_str(), 0600));
      }
   }
   // Whether host i's record lists the heartbeat datastores.
   std::string HostListXml(int64_t version, const std::function<bool(int)> &listsDatastores) {
      std::vector<Ref<Vask::HostInfo>> hosts;
      for (int i = 1; i <= static_cast<int>(_cluster->Hosts().size()); ++i) {
         Ref<Vask::HostInfo> host =
            ClusterTesting::Host("h" + std::to_string(i), _cluster->Host(i).Address(), "T" + std::to_string(i));
         if (!_datastores.empty() && listsDatastores(i)) {
            host->heartbeatDatastore = Ref<Pektra::Array<std::string>>(new Pektra::Array<std::string>(_datastores));
         }
         hosts.push_back(host);
      }
      return ClusterTesting::Xml(ClusterTesting::List("fd-1", version, hosts));
   }
   std::string Dir(int i) { return _dir.path() + "/h" + std::to_string(i); }
   void TearDown() override {
      for (int fd : _commands) {
         if (fd >= 0) {
            ::close(fd);
         }
      }
      for (auto &node : _nodes) {
         node.reset();
      }
   }

   void StartNode(int i) {
      const std::string dir = Dir(i);
      _nodes[i] = std::make_unique<HostProcess>(_cluster->Host(i).Start(
         {RAVIK_TEST_CLUSTER_NODE, "--dir", dir, "--config", dir + "/settings", "--commands", dir + "/commands"}));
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
   // Nodes h1 and h2: h1 master, h2 its admitted slave.
   void MasterAndSlave() {
      StartNode(1);
      StartNode(2);
      Send(1, "state 6 7");
      ASSERT_TRUE(Logged(1, "Am now master")) << Logs(1);
      Send(2, "join " + _cluster->Host(1).Address() + " 8182 7 h1");
      ASSERT_TRUE(Logged(1, "node: complete state 3 master h1 quorum true slaves {h2: 0}")) << Logs(1);
      ASSERT_TRUE(Logged(2, "node: joined h1")) << Logs(2);
   }
   // A file as node i sees it in its host's mount namespace.
   std::string NodePath(int i, const std::string &path) {
      return "/proc/" + std::to_string(_nodes[i]->Pid()) + "/root" + path;
   }
   // The content of a file of node i's view, once check accepts it (up to a generous deadline).
   std::optional<std::string> NodeFile(int i, const std::string &path,
                                       const std::function<bool(const std::string &)> &check) {
      for (int tries = 0; tries < 600; ++tries) {
         std::ifstream in(NodePath(i, path));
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
         if (::stat(NodePath(i, path).c_str(), &st) != 0 && errno == ENOENT) {
            return true;
         }
         std::this_thread::sleep_for(100ms);
      }
      return false;
   }

   TempDir _dir;
   std::unique_ptr<TestCluster> _cluster;
   std::vector<std::string> _datastores;
   std::unique_ptr<HostProcess> _nodes[4];
   int _commands[4] = {-1, -1, -1, -1};
};

TEST_F(ClusterNodeNamespaceTest, AMasterAdmitsTwoSlavesAndLosesTheOneThatDies) {
   Bring(3);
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
   Bring(2, {"ds1"}, {fast, fast});
   const std::string ds1 = _datastores[0];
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
      ASSERT_EQ(0, ::stat(NodePath(1, made).c_str(), &st)) << made;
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
   _dir.Write("hostlist-2", HostListXml(2, [](int i) { return i != 2; }));
   Send(1, "hostlist " + _dir.path() + "/hostlist-2");
   Send(2, "hostlist " + _dir.path() + "/hostlist-2");
   EXPECT_TRUE(NodeFileGone(2, dir + "/h2-hb")) << Logs(2);
   EXPECT_TRUE(NodeFileGone(2, powerOn)) << Logs(2);
   EXPECT_TRUE(NodeFile(1, dir + "/h1-hb", any));
}

TEST_F(ClusterNodeNamespaceTest, ASlaveTakesTheDatastoresLockForTheMasterAndGivesItUpWhenTold) {
   // h1 may not use its own mount of ds1. It checks its datastores every 10 s: the first check
   // after the add takes the lock, and with no VM to protect the one after would let it go, so the
   // test has about 10 s to look at the lock and release it itself.
   const std::string master =
      "ravik.forceRemoteDatastore=true\nravik.acquireOnlyIfProtectedList=false\nravik.datastoreCheckTime=10\n"
      "ravik.datastoreAcquireRetryTime=1\n";
   Bring(2, {"ds1"}, {master, ""});
   const std::string ds1 = _datastores[0];
   ASSERT_NO_FATAL_FAILURE(MasterAndSlave());
   Send(2, "ds 2 " + ds1 + " 1");
   ASSERT_TRUE(Logged(2, "node: queued ds " + ds1)) << Logs(2);
   Send(1, "ds 2 " + ds1 + " 1");
   ASSERT_TRUE(Logged(1, "Skipping local datastore " + ds1)) << Logs(1);
   Send(1, "ds 2 " + ds1 + " 1 host=h2");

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
