// The agents' listener and the slave's connection to its master between two test hosts of the
// multi-host harness, each with a certificate of its own: this test program runs again inside
// each host as a probe, the agent in h1 and the slave in h2.

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include <gtest/gtest.h>

#include "lib/file/tempDirTestSupport.h"
#include "lib/ssl/sslTestCertificates.h"
#include "tamsk/lib/brask/crypto/cryptoTestSupport.h"
#include "testing/harness/testCluster.h"
#include "vask/vaskTypes.h"
#include "zarv/common/zarvTestSupport.h"
#include "zarv/vask/ravik/cluster/clusterHostList.h"
#include "zarv/vask/ravik/cluster/clusterManagerTestSupport.h"
#include "zarv/vask/ravik/msg/msgLib.h"

namespace {

using namespace std::chrono_literals;
using namespace Vask::Cluster;
using Brask::Ref;
using Testing::Harness::HostProcess;
using Testing::Harness::TestCluster;

// The name's DISABLED_ prefix keeps the probe out of an ordinary run, so Probe adds the flag that
// runs disabled tests. The filter lets the child run this one test, or it would start the
// namespace test again in its turn.
const char kProbeFilter[] = "--gtest_filter=ConnectionsNamespaceProbe.DISABLED_Run";

// Logged searches for this exact prefix and line end. The flush matters because the test polls for
// "listening" while the master's probe still runs, and a line left in the buffer would not be
// seen.
void Say(const std::string &line) {
   std::printf("probe: %s\n", line.c_str());
   std::fflush(stdout);
}

// An unset variable and an empty one read the same, which lets the probe refuse to run without a
// role.
std::string Env(const char *name) {
   const char *value = std::getenv(name);
   return value ? value : "";
}

// Waits, up to a generous deadline, for one message of a type on any connection.
class Arrival {
public:
   // The reaction runs before the flag is set, so Wait returns only after the reaction to a
   // message has finished. The listener keeps a pointer to this object, which must therefore
   // outlive the delivery of messages.
   void Register(uint32_t type, const std::function<void(MsgConnection *, MsgLib::Msg *)> &react) {
      MsgLib::RegisterMsgTypeListener(type, [this, react](MsgConnection *c, MsgLib::Msg *m) {
         react(c, m);
         std::lock_guard<std::mutex> hold(_mutex);
         _arrived = true;
         _changed.notify_all();
      });
   }
   // A message that came before the call counts too, as the flag is checked before sleeping; false
   // means 60 seconds passed without one.
   bool Wait() {
      std::unique_lock<std::mutex> hold(_mutex);
      return _changed.wait_for(hold, 60s, [this] { return _arrived; });
   }

private:
   std::mutex _mutex;
   std::condition_variable _changed;
   bool _arrived = false;
};

TEST(ConnectionsNamespaceProbe, DISABLED_Run) {
   const std::string role = Env("RAVIK_PROBE_ROLE");
   ASSERT_FALSE(role.empty()) << "run by the namespace tests only";
   ZarvTesting::Settings();
   ZarvTesting::InstallTlsIdentity(Env("RAVIK_PROBE_CERT"), Env("RAVIK_PROBE_KEY"));
   TempDir dir;
   Ref<ClusterTesting::TestFactory> factory(new ClusterTesting::TestFactory(dir.path() + "/"));
   Ref<ClusterManagerImpl> agent(new ClusterManagerImpl(factory));
   agent->Init();
   MsgLib::Start();
   const bool master = role == "master";
   agent->SetHostId(master ? "host-1" : "host-2");
   // Both roles build the same list with both thumbprints, so each end finds the other's
   // certificate in it.
   Ref<Vask::HostList> list =
      ClusterTesting::List("fd-1", 1,
                           {ClusterTesting::Host("host-1", Env("RAVIK_PROBE_H1"), Env("RAVIK_PROBE_T1")),
                            ClusterTesting::Host("host-2", Env("RAVIK_PROBE_H2"), Env("RAVIK_PROBE_T2"))});
   agent->ReplaceHostList(ClusterHostList::Create(list, ClusterTesting::Xml(list)));
   Arrival arrival;
   if (master) {
      // The slave message names its host; a confirm (type 1) tells the slave it arrived.
      arrival.Register(0, [](MsgConnection *c, MsgLib::Msg *m) {
         // In the body the host id's length is a little-endian number at 28 and its bytes start at
         // 32: for "host-2" the length is 6 and the id takes bytes 32 to 37.
         uint32_t length = 0;
         std::memcpy(&length, m->GetBody() + 28, sizeof(length));
         Say("slave message from " + std::string(m->GetBody() + 32, le32toh(length)));
         Ref<MsgLib::Msg> confirm(new MsgLib::Msg(0, 1));
         c->SendMsg(confirm.GetPtr());
      });
      // Listening starts only after the reaction is registered, so no slave message can come
      // before it.
      ZarvTesting::OnPool([&] { agent->Listen(); });
      Say(agent->GetListenPort() == 8182 ? "listening" : "not listening");
   } else {
      Ref<ClusterMaster> handle;
      bool connected = false;
      ZarvTesting::OnPool(
         [&] { connected = agent->ConnectToMaster(Env("RAVIK_PROBE_H1"), 8182, 5, "host-1", handle); });
      Say(connected ? "connected" : "not connected");
      ASSERT_TRUE(connected);
      // The connect holds once the master answered: its confirm is in.
      if (agent->ReceivedMasterConfirm()) {
         Say("confirmed");
      }
   }
   // Only the master waits here; the slave has its answer from the connect already.
   EXPECT_TRUE(!master || arrival.Wait());
   // The probe's connections and pool still run: it ends here rather than unwinding them, and its
   // output is what the test reads.
   std::fflush(stdout);
   ::_exit(testing::Test::HasFailure() ? 1 : 0);
}

class ConnectionsNamespaceTest : public testing::Test {
protected:
   void SetUp() override {
      const std::string reason = Testing::Harness::SkipReason();
      if (!reason.empty()) {
         // The skip leaves SetUp at once and the test body does not run, so _cluster stays null.
         GTEST_SKIP() << reason;
      }
      _cluster = std::make_unique<TestCluster>(2);
      for (int i = 1; i <= 2; ++i) {
         const std::string base = _certs.path() + "/agent-" + std::to_string(i);
         const std::string made =
            RavikTest::Shell("openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=host-" + std::to_string(i) +
                             ".example -keyout " + base + ".key -out " + base + ".pem 2>/dev/null");
         ASSERT_EQ(made.rfind("FAILED", 0), std::string::npos) << made;
         // The probes get this as the host's thumbprint in their host list, so it must come from
         // the very file the host presents.
         _thumbprints[i] = RavikTest::OpensslFingerprint(base + ".pem", "sha1");
         ASSERT_FALSE(_thumbprints[i].empty());
      }
   }
   HostProcess Probe(int host, const std::string &role) {
      char self[4096];
      // readlink writes no terminating zero: one byte is kept free for it, and a failure gives an
      // empty path.
      ssize_t length = ::readlink("/proc/self/exe", self, sizeof(self) - 1);
      EXPECT_GT(length, 0);
      self[length > 0 ? length : 0] = '\0';
      const std::string base = _certs.path() + "/agent-" + std::to_string(host);
      return _cluster->Host(host).Start(
         {"/usr/bin/env", "RAVIK_PROBE_ROLE=" + role, "RAVIK_PROBE_CERT=" + base + ".pem",
          "RAVIK_PROBE_KEY=" + base + ".key", "RAVIK_PROBE_H1=" + _cluster->Host(1).Address(),
          "RAVIK_PROBE_H2=" + _cluster->Host(2).Address(), "RAVIK_PROBE_T1=" + _thumbprints[1],
          "RAVIK_PROBE_T2=" + _thumbprints[2], self, kProbeFilter, "--gtest_also_run_disabled_tests"});
   }
   // The prefix and the newline make this a whole-line match: "connected" is not found in "not
   // connected".
   bool Logged(int host, const std::string &line) {
      return _cluster->Host(host).Logs().find("probe: " + line + "\n") != std::string::npos;
   }

   TempDir _certs;
   // Indexed by host number, 1 and 2; entry 0 stays empty.
   std::string _thumbprints[3];
   std::unique_ptr<TestCluster> _cluster;
};

TEST_F(ConnectionsNamespaceTest, ASlaveConnectsToItsMasterAcrossTheBridge) {
   HostProcess master = Probe(1, "master");
   // The slave's probe connects just once, so it starts only when the master listens.
   ASSERT_TRUE(ZarvTesting::Eventually([&] { return Logged(1, "listening"); })) << _cluster->Host(1).Logs();
   HostProcess slave = Probe(2, "slave");
   // The 120 seconds outlast the master's own 60-second wait, so its failure shows as an exit
   // code; no exit code at all counts as -1.
   EXPECT_EQ(0, slave.Wait(120s).value_or(-1)) << _cluster->Host(2).Logs();
   EXPECT_EQ(0, master.Wait(120s).value_or(-1)) << _cluster->Host(1).Logs();
   EXPECT_TRUE(Logged(2, "connected")) << _cluster->Host(2).Logs();
   EXPECT_TRUE(Logged(1, "slave message from host-2")) << _cluster->Host(1).Logs();
   EXPECT_TRUE(Logged(2, "confirmed")) << _cluster->Host(2).Logs();
}

}  // namespace
