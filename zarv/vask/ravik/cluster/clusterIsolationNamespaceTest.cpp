// The isolation check with real ICMP: a master node on one host of the multi-host harness pings
// the other host's address, whose kernel answers, until the harness cuts the node off.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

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

// Starts a node process on the first of two harness hosts, steers it with text commands through a
// named pipe and judges it by polling its log. SetUp writes the host list and settings and creates
// the pipe before the node starts, since the node is given their paths. The test makes the node
// master, lets pings be answered for a while, cuts the host off and heals it again. This line is
// the node's own log text for an expired ping timeout.
constexpr const char *kIsolatedLine = "Waited 2 seconds for isolation icmp ping reply. Isolated";

class IsolationNamespaceTest : public testing::Test {
protected:
   void SetUp() override {
      const std::string reason = Testing::Harness::SkipReason();
      if (!reason.empty()) {
         GTEST_SKIP() << reason;
      }
      _cluster = std::make_unique<TestCluster>(2);
      // h2 runs no agent: the master h1 has no reachable slave and checks its isolation every pass.
      std::vector<Ref<Vask::HostInfo>> hosts = {ClusterTesting::Host("h1", _cluster->Host(1).Address(), "T1"),
                                                ClusterTesting::Host("h2", _cluster->Host(2).Address(), "T2")};
      _dir.Write("hostlist", "h1\n" + ClusterTesting::Xml(ClusterTesting::List("fd-1", 1, hosts)));
      // The timeout of 2 appears again as the "2 seconds" of kIsolatedLine and as the first term
      // of the time limit in the test; change them together.
      _dir.Write("settings", "ravik.useSSL=false\nravik.tcpPort=8182\nravik.icmpPingTimeout=2\n");
      const std::string commands = _dir.path() + "/commands";
      ASSERT_EQ(0, ::mkfifo(commands.c_str(), 0600));
      _node = std::make_unique<HostProcess>(
         _cluster->Host(1).Start({RAVIK_TEST_CLUSTER_NODE, "--dir", _dir.path(), "--config", _dir.path() + "/settings",
                                  "--commands", commands}));
      // Opening a pipe for writing with O_NONBLOCK fails until a reader has it open, so this
      // repeats until the node is there: 600 tries of 100 ms, about a minute. A blocking open
      // would hang if the node never came up.
      for (int tries = 0; tries < 600 && _commands < 0; ++tries) {
         _commands = ::open(commands.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
         if (_commands < 0) {
            std::this_thread::sleep_for(100ms);
         }
      }
      ASSERT_GE(_commands, 0) << Logs();
      ::fcntl(_commands, F_SETFL, 0);
      // Commands are sent only after the node has reported its start.
      ASSERT_TRUE(Logged("node: started h1 port 8182")) << Logs();
   }
   void TearDown() override {
      // Still -1 when SetUp skipped or failed before the pipe was opened.
      if (_commands >= 0) {
         ::close(_commands);
      }
      // The node goes first, while the cluster it runs on still exists.
      _node.reset();
   }
   void Send(const std::string &command) {
      const std::string line = command + "\n";
      // The newline ends the command; a short write fails the test instead of leaving half a
      // command unnoticed.
      ASSERT_EQ(static_cast<ssize_t>(line.size()), ::write(_commands, line.data(), line.size()));
   }
   std::string Logs() { return _cluster->Host(1).Logs(); }
   size_t Count(const std::string &text) {
      const std::string logs = Logs();
      size_t count = 0;
      // Counts over the whole log, not just what is new since the last call, so an expected count
      // includes earlier occurrences.
      for (size_t at = logs.find(text); at != std::string::npos; at = logs.find(text, at + 1)) {
         ++count;
      }
      return count;
   }
   // Up to a generous deadline.
   bool Logged(const std::string &text, size_t count = 1) {
      for (int tries = 0; tries < 600; ++tries) {
         if (Count(text) >= count) {
            return true;
         }
         std::this_thread::sleep_for(100ms);
      }
      return false;
   }

   // Members are destroyed in reverse order, so the directory with the node's files outlasts the
   // cluster and the node.
   TempDir _dir;
   std::unique_ptr<TestCluster> _cluster;
   std::unique_ptr<HostProcess> _node;
   int _commands = -1;
};

TEST_F(IsolationNamespaceTest, AnsweredPingsKeepTheMasterConnectedAndACutLinkIsolatesItUntilHealed) {
   Send("isolation " + _cluster->Host(2).Address());
   ASSERT_TRUE(Logged("node: isolation address set")) << Logs();
   Send("state 6 7");
   ASSERT_TRUE(Logged("Am now master")) << Logs();
   // Several ping timeouts of answered pings.
   std::this_thread::sleep_for(5s);
   // Five seconds span more than two timeouts of 2 seconds, so a master whose pings went
   // unanswered would have logged the line by now.
   EXPECT_EQ(0u, Count(kIsolatedLine)) << Logs();
   EXPECT_EQ(0u, Count("node: isolation 1")) << Logs();

   _cluster->Isolate("h1");
   const auto cut = std::chrono::steady_clock::now();
   ASSERT_TRUE(Logged("node: isolation 1")) << Logs();
   // The timeout, a pass of the main loop and slack for a loaded machine.
   EXPECT_LT(std::chrono::steady_clock::now() - cut, 2s + 1s + 3s);
   // The line is logged only when the flag goes from clear to set; later timeouts of an already
   // isolated host repeat the pings but not the line.
   EXPECT_EQ(1u, Count(kIsolatedLine));

   _cluster->Heal();
   ASSERT_TRUE(Logged("node: isolation 0")) << Logs();
   EXPECT_EQ(1u, Count("node: isolation 1")) << "announced once";
}

}  // namespace
