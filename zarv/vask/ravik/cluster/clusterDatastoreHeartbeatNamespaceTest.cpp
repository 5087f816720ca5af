// Two cluster test nodes on the hosts of the multi-host harness share a datastore that the master
// cannot reach itself: its heartbeat reads of a slave go to the slave that mounts it as message 24
// over their real connection, and the answer (message 25) is applied on the master.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "zarv/vask/ravik/cluster/clusterNodeTestSupport.h"

namespace {

using namespace std::chrono_literals;

class HeartbeatNodeTest : public testing::Test {
protected:
   void SetUp() override {
      const std::string reason = Testing::Harness::SkipReason();
      if (!reason.empty()) {
         GTEST_SKIP() << reason;
      }
      _nodes.Init(2);
      _store = _nodes.Cluster().AddDatastore("ds1");
   }
   void Send(int i, const std::string &command) { _nodes.Send(i, command); }
   std::string Logs(int i) { return _nodes.Logs(i); }
   bool Logged(int i, const std::string &text) { return _nodes.Logged(i, text); }
   // The slave's heartbeat file as a host writing it in whole seconds leaves it, written in host.
   int Touch(int host, const std::string &name, time_t seconds) {
      const std::string top = _store + "/.Tolvar-HA";
      return _nodes.Cluster().Host(host).Call([top, name, seconds] {
         const std::string directory = top + "/RAVIK-fd-1";
         ::mkdir(top.c_str(), 0700);
         ::mkdir(directory.c_str(), 0700);
         const std::string path = directory + "/" + name;
         std::ofstream(path, std::ios::trunc) << "x";
         struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
         return ::utimensat(AT_FDCWD, path.c_str(), times, 0) == 0 ? 0 : 1;
      });
   }

   // Asks the master for h2's last heartbeat value until it is this one, up to a generous deadline.
   bool WaitValue(const std::string &value) {
      const std::string line = "node: hbvalue h2 " + value + "\n";
      for (int tries = 0; tries < 300; ++tries) {
         const size_t seen = Logs(1).size();
         Send(1, "hbvalue " + _store + " h2");
         std::this_thread::sleep_for(100ms);
         if (Logs(1).find(line, seen) != std::string::npos) {
            return true;
         }
      }
      return false;
   }

   ClusterTesting::NodeCluster _nodes;
   std::string _store;
};

TEST_F(HeartbeatNodeTest, TheMastersReadsGoThroughTheMountingSlaveAndAChangeIsAliveAtTheSecond) {
   _nodes.Start(1);
   _nodes.Start(2);
   Send(1, "state 6 7");
   ASSERT_TRUE(Logged(1, "Am now master")) << Logs(1);
   Send(2, "join " + _nodes.Cluster().Host(1).Address() + " 8182 7 h1");
   ASSERT_TRUE(Logged(1, "node: complete state 3 master h1 quorum true slaves {h2: 0}")) << Logs(1);
   ASSERT_TRUE(Logged(2, "node: joined h1")) << Logs(2);

   // The master knows the datastore but cannot reach it; the slave mounts it.
   Send(1, "ds 2 " + _store + " 0");
   Send(2, "ds 2 " + _store + " 1");
   ASSERT_TRUE(Logged(1, "Adding local datastore " + _store)) << Logs(1);
   ASSERT_TRUE(Logged(2, "Adding local datastore " + _store)) << Logs(2);

   ASSERT_EQ(Touch(2, "h2-hb", 100), 0);
   Send(1, "hbcheck " + _store + " h2 h2 0");
   ASSERT_TRUE(Logged(1, "node: hbcheck 0")) << Logs(1);
   EXPECT_TRUE(Logged(1, "Checking heartbeat datastore " + _store + " via slave h2")) << Logs(1);
   ASSERT_TRUE(WaitValue("100")) << Logs(1);
   EXPECT_EQ(std::string::npos, Logs(1).find("(NFS) h2 @ h2 is ALIVE")) << "the first value only restarts the wait";

   // A second reading of a changed file, after the check interval, is a sign of life.
   ASSERT_EQ(Touch(2, "h2-hb", 101), 0);
   Send(1, "hbcheck " + _store + " h2 h2 10");
   ASSERT_TRUE(Logged(1, "node: hbcheck 10")) << Logs(1);
   EXPECT_TRUE(Logged(1, "(NFS) h2 @ h2 is ALIVE")) << Logs(1);

   // The file goes: the master records 0 through the same road, and that is no sign of life.
   const std::string file = _store + "/.Tolvar-HA/RAVIK-fd-1/h2-hb";
   ASSERT_EQ(_nodes.Cluster().Host(2).Call([file] { return ::unlink(file.c_str()) == 0 ? 0 : 1; }), 0);
   Send(1, "hbcheck " + _store + " h2 h2 20");
   ASSERT_TRUE(Logged(1, "node: hbcheck 20")) << Logs(1);
   ASSERT_TRUE(WaitValue("0")) << Logs(1);
   const std::string logs = Logs(1);
   size_t alive = 0;
   for (size_t at = logs.find("(NFS) h2 @ h2 is ALIVE"); at != std::string::npos;
        at = logs.find("(NFS) h2 @ h2 is ALIVE", at + 1)) {
      ++alive;
   }
   EXPECT_EQ(alive, 1u) << logs;
}

}  // namespace
