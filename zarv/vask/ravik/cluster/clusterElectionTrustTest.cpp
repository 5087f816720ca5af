// A master's check of a better master across a host list that corrects that master's thumbprint:
// over TLS on loopback, with the better master's acceptor in this process, where the election
// under test answers the check for itself.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "lib/ssl/sslTestCertificates.h"
#include "tamsk/lib/brask/main/logCaptureTestSupport.h"
#include "tamsk/lib/brask/ssl/sslTestSupport.h"
#include "tamsk/lib/brask/system/clock.h"
#include "testing/cluster/electionGroup.h"
#include "vask/vaskTypes.h"
#include "zarv/common/zarvTestSupport.h"
#include "zarv/common/zarvTime.h"
#include "zarv/vask/public/ravikNotification.h"
#include "zarv/vask/ravik/cluster/clusterDatagramTrust.h"
#include "zarv/vask/ravik/cluster/clusterElection.h"
#include "zarv/vask/ravik/cluster/clusterHostList.h"
#include "zarv/vask/ravik/msg/msgLibTestSupport.h"

namespace {

using Brask::MakeRef;
using Brask::Ref;
using Brask::Service::kLogInfo;
using Brask::Service::kLogVerbose;
using Brask::Service::kLogWarning;
using ClusterTesting::ElectionGroup;
using Vask::Cluster::ClusterElection;
using Vask::Cluster::ClusterHostList;
using Vask::Cluster::ElectionDatagram;
using Vask::Cluster::ElectionRecord;
using Vask::Cluster::ElectionSettings;
using ZarvCommon::kSecond;

// host-1 and host-2 on 127.0.0.1, host-2 with the given thumbprint.
Ref<ClusterHostList> TrustList(int64_t version, const std::string &host2Thumbprint) {
   Ref<Vask::HostList> list(new Vask::HostList());
   list->version = version;
   list->faultDomainId = "fd-1";
   for (const std::string id : {"host-1", "host-2"}) {
      Ref<Vask::HostInfo> host(new Vask::HostInfo());
      host->hostId = id;
      host->hostName = id + ".example";
      host->sslThumbprint = id == "host-2" ? host2Thumbprint : "AA:host-1";
      host->GetIpAddress()->Append("127.0.0.1");
      list->GetHost()->Append(host.GetPtr());
   }
   return ClusterHostList::Create(list, "hosts");
}

// host-2's claim to be the master of an election, as its agent would send it.
ElectionDatagram MasterClaim(uint64_t electionId, uint32_t tcpPort, int64_t hostListVersion) {
   ElectionDatagram msg;
   std::memset(&msg, 0, sizeof msg);
   msg.type = ClusterElection::kAmMasterMsg;
   msg.buildNumber = ClusterElection::GetBuildNumber();
   msg.faultDomainIdLength = 4;
   std::memcpy(msg.faultDomainId, "fd-1", 4);
   msg.hostIdLength = 6;
   std::memcpy(msg.hostId, "host-2", 6);
   msg.goodness = 9;
   msg.electionId = electionId;
   msg.tcpPort = tcpPort;
   msg.versions[0] = hostListVersion;
   return msg;
}

// host-2's datagram socket on 127.0.0.1.
class ClaimSocket {
public:
   ClaimSocket() {
      _fd = ::socket(AF_INET, SOCK_DGRAM, 0);
      sockaddr_in local{};
      local.sin_family = AF_INET;
      local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      EXPECT_EQ(::bind(_fd, reinterpret_cast<sockaddr *>(&local), sizeof local), 0);
      socklen_t length = sizeof local;
      ::getsockname(_fd, reinterpret_cast<sockaddr *>(&local), &length);
      _port = ntohs(local.sin_port);
   }
   ~ClaimSocket() { ::close(_fd); }
   uint32_t Port() const { return _port; }
   void Send(const ElectionDatagram &msg, uint32_t port) {
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      to.sin_port = htons(static_cast<uint16_t>(port));
      ASSERT_EQ(::sendto(_fd, &msg, sizeof msg, 0, reinterpret_cast<sockaddr *>(&to), sizeof to),
                static_cast<ssize_t>(sizeof msg));
   }
   // What the election sent host-2 is not looked at.
   void Drain() {
      ElectionDatagram msg;
      while (::recv(_fd, &msg, sizeof msg, MSG_DONTWAIT) > 0) {
      }
   }

private:
   int _fd = -1;
   uint32_t _port = 0;
};

class ElectionTrustTest : public RavikTest::SSLTest {
protected:
   void SetUp() override {
      SSLTest::SetUp();
      ZarvTesting::Settings();
      Vask::Notifications::StartNotificationsModule();
      MakeRef<ClusterElection>();
      capture_ = std::make_unique<Brask::Service::LogCapture>(std::vector<std::string>{"Election", "Message"});
      // Every agent presents the one test certificate; the list's thumbprint of host-2 is right or
      // names another certificate.
      ZarvTesting::InstallTlsIdentity(certs_->rsaServerPem, certs_->rsaServerKey);
      right_ = RavikTest::OpensslFingerprint(certs_->rsaServerPem, "sha1");
      wrong_ = RavikTest::OpensslFingerprint(certs_->caPem, "sha1");
      ASSERT_FALSE(right_.empty());
      ASSERT_NE(right_, wrong_);
      MsgLib::Init(true);
      MsgLib::Start();
      MsgLib::SetLocalPelvoSkarnics({});
   }
   void TearDown() override {
      if (HasFailure()) {
         for (const auto &r : capture_->Records()) {
            printf("LOG %s: %.300s\n", r.logger.c_str(), r.text.c_str());
         }
      }
      CloseHost2();
      MsgLib::Init(false);
   }
   // Before the election the test made goes: the connections' listeners point at it.
   void CloseHost2() {
      for (Ref<MsgLib::Acceptor> *acceptor : {&acceptor_, &otherService_}) {
         if (*acceptor) {
            (*acceptor)->Close();
            *acceptor = Ref<MsgLib::Acceptor>();
         }
      }
      std::vector<Ref<MsgConnection>> accepted;
      {
         std::lock_guard<std::mutex> hold(mutex_);
         accepted.swap(accepted_);
      }
      for (const auto &connection : accepted) {
         MsgLibTesting::CloseAndSettle(connection.GetPtr());
      }
   }

   // host-2's cluster port; the checks it is asked go to the election.
   void ListenAsHost2(ClusterElection *election) {
      auto handler = [this, election](MsgConnection *c, MsgLib::Msg *m) {
         {
            std::lock_guard<std::mutex> hold(mutex_);
            if (mute_.count(c) != 0) {
               return;
            }
         }
         election->HandleVerifyMsg(c, m);
      };
      listeners_.Register(26, handler);
      listeners_.Register(27, handler);
      MsgLibTesting::OnPool([&] {
         MsgLib::CreateAcceptor(
            "127.0.0.1", port_,
            [this](MsgLib::Acceptor *, MsgConnection *c, MsgLib::DeadConnectionCallback &dead) {
               std::lock_guard<std::mutex> hold(mutex_);
               accepted_.emplace_back(c);
               ++acceptedTotal_;
               dead = [](MsgConnection *) {};
            },
            acceptor_);
      });
   }
   // Another TLS service of host-2, with its certificate: it completes the handshake and reads
   // what it is sent, and never answers. Its port.
   uint32_t ListenAsAnotherServiceOfHost2() {
      uint32_t port = 0;
      MsgLibTesting::OnPool([&] {
         MsgLib::CreateAcceptor(
            "127.0.0.1", port,
            [this](MsgLib::Acceptor *, MsgConnection *c, MsgLib::DeadConnectionCallback &dead) {
               std::lock_guard<std::mutex> hold(mutex_);
               accepted_.emplace_back(c);
               mute_.insert(c);
               ++otherAccepted_;
               dead = [](MsgConnection *) {};
            },
            otherService_);
      });
      return port;
   }
   // host-1's election, made master, beside host-2 as the test plays it: host-2's datagrams come
   // from host2, its cluster port is this process's acceptor (where host-1 answers the check for
   // itself), and the host list gives it the thumbprint.
   std::unique_ptr<ElectionGroup> MasterBesideHost2(ZarvTesting::WatchedClock &clock, ClaimSocket &host2,
                                                    const std::string &thumbprint) {
      auto group = std::make_unique<ElectionGroup>(
         clock, std::vector<std::string>{"host-1", "host-2"}, std::vector<std::string>{"host-1"},
         std::vector<std::pair<std::string, uint32_t>>{{"host-2", host2.Port()}});
      ClusterElection *election = (*group)[0].election.GetPtr();
      election->SetNewHostList(TrustList(2, thumbprint));
      ListenAsHost2(election);
      ElectionGroup::Qualify((*group)[0], 1);
      group->StartAll(true);
      group->RunUntil([&] { return group->StateOf(0) == ClusterElection::kMaster; }, 30 * kSecond);
      return group;
   }
   size_t Count(int level, const std::string &text) {
      std::vector<std::string> lines = ZarvTesting::Texts(*capture_, level, "Election");
      return static_cast<size_t>(std::count(lines.begin(), lines.end(), text));
   }

   std::unique_ptr<Brask::Service::LogCapture> capture_;
   std::string right_;
   std::string wrong_;
   MsgLibTesting::ScopedListeners listeners_;
   std::mutex mutex_;
   std::vector<Ref<MsgConnection>> accepted_;
   // Every connection host-2 took, closed or not.
   size_t acceptedTotal_ = 0;
   uint32_t port_ = 0;
   Ref<MsgLib::Acceptor> acceptor_;
   // The connections the other service took, whose messages go nowhere.
   std::set<MsgConnection *> mute_;
   size_t otherAccepted_ = 0;
   Ref<MsgLib::Acceptor> otherService_;
};

// A master that took a list with a wrong thumbprint for the better master refuses it; the list
// that corrects it arrives while the master awaits a datagram, and the better master's next claim
// is checked with the corrected thumbprint at once.
TEST_F(ElectionTrustTest, ABetterMasterIsCheckedWithTheThumbprintOfTheListJustTaken) {
   ZarvTesting::WatchedClock &clock = ZarvTesting::NewClock();
   Brask::System::ScopedClock scoped(clock);
   ClaimSocket host2;
   std::unique_ptr<ElectionGroup> made = MasterBesideHost2(clock, host2, wrong_);
   ElectionGroup &group = *made;
   ClusterElection *election = group[0].election.GetPtr();
   ASSERT_EQ(group.StateOf(0), ClusterElection::kMaster);

   // host-2 claims the master's own election, which the election confirms once asked.
   const ElectionDatagram claim = MasterClaim(election->GetElectionId(), port_, 3);
   int64_t sinceSend = kSecond;
   auto announce = [&] {
      if (sinceSend >= kSecond) {
         host2.Send(claim, group.PortOf("host-1"));
         sinceSend = 0;
      }
      sinceSend += 100000;
      host2.Drain();
   };
   // Less than the 2 s after which a failed check is tried again.
   group.RunFor(kSecond + kSecond / 2, 100000, announce);
   ASSERT_EQ(group.StateOf(0), ClusterElection::kMaster) << "a master behind a wrong thumbprint is not trusted";
   // Nothing answered there yet: the port is only tried, and a try that meets another certificate
   // marks nothing.
   EXPECT_EQ(Count(kLogVerbose, "Added invalid master host-2"), 0u);
   const size_t refusedUnderOldList = Count(kLogVerbose, "Failed to connect to master host-2");
   ASSERT_GE(refusedUnderOldList, 1u);

   // The corrected list and the claim in one step: the election is waiting for a datagram when
   // both arrive.
   bool delivered = false;
   auto correctThenAnnounce = [&] {
      if (!delivered) {
         election->SetNewHostList(TrustList(3, right_));
         sinceSend = kSecond;
         delivered = true;
      }
      announce();
   };
   int64_t passed = group.RunUntil([&] { return group.StateOf(0) != ClusterElection::kMaster; }, 10 * kSecond, 100000,
                                   correctThenAnnounce);
   // The port that met the other certificate is tried again after its first retry wait.
   EXPECT_LE(passed, 2 * kSecond + kSecond / 2);
   EXPECT_EQ(Count(kLogInfo, "Election State Change Master => Startup : Another master detected"), 1u);
   EXPECT_EQ(Count(kLogVerbose, "Master host-2 is valid"), 1u);
   EXPECT_EQ(Count(kLogVerbose, "Failed to connect to master host-2"), refusedUnderOldList)
      << "the corrected thumbprint is the first one tried";
   EXPECT_EQ(Count(kLogVerbose, "Added invalid master host-2"), 0u);
   group.Stop();
   CloseHost2();
}

// A check under way when the corrected list arrives fails against the thumbprint that list
// replaces: the master is not held invalid for it, and its next claim is checked anew.
TEST_F(ElectionTrustTest, ACheckThatFailsUnderAReplacedListIsNotHeldAgainstTheMaster) {
   ElectionSettings settings;
   settings.udpPort = ClusterTesting::FreeUdpPort();
   Ref<ClusterMocks::FakeClusterManager> manager = MakeRef<ClusterMocks::FakeClusterManager>();
   Ref<ClusterElection> election = MakeRef<ClusterElection>(manager.GetPtr(), settings, TrustList(2, wrong_), "host-1");
   ListenAsHost2(election.GetPtr());

   // The first check waits on a port that takes the connection and never answers the handshake.
   int silent = ::socket(AF_INET, SOCK_STREAM, 0);
   sockaddr_in address{};
   address.sin_family = AF_INET;
   address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
   ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
   ASSERT_EQ(::listen(silent, 4), 0);
   socklen_t length = sizeof address;
   ::getsockname(silent, reinterpret_cast<sockaddr *>(&address), &length);
   ElectionRecord record;
   record.msg = MasterClaim(0, ntohs(address.sin_port), 3);
   record.hostId = "host-2";
   record.address = "127.0.0.1";
   // host-2's agent answered there before: the check goes there (a port only named is tried, and
   // a try holds nothing either way).
   election->GetDatagramTrust()->Answered("host-2", ntohs(address.sin_port));
   bool answer = true;
   MsgLibTesting::OnPool([&] { answer = election->VerifyMaster(record); });
   EXPECT_FALSE(answer);

   // The corrected list is taken; then the silent port goes away, which ends the first check.
   election->SetNewHostList(TrustList(3, right_));
   ::close(silent);
   ASSERT_TRUE(ZarvTesting::Eventually([&] { return Count(kLogWarning, "Failed to connect to master host-2") == 1; }));
   const std::string notHeld = "Verification of master host-2 used a replaced thumbprint - not marking as invalid";
   ASSERT_TRUE(ZarvTesting::Eventually(
      [&] { return Count(kLogVerbose, notHeld) + Count(kLogVerbose, "Added invalid master host-2") == 1; }));
   EXPECT_EQ(Count(kLogVerbose, "Added invalid master host-2"), 0u);

   // The next claim, at host-2's real port, is checked with the corrected thumbprint and holds.
   election->ApplyPendingChanges(false);
   election->SetState(ClusterElection::kMaster, "test");
   record.msg = MasterClaim(election->GetElectionId(), port_, 3);
   election->GetDatagramTrust()->Answered("host-2", port_);
   MsgLibTesting::OnPool([&] { answer = election->VerifyMaster(record); });
   EXPECT_FALSE(answer) << "the claim only starts a check";
   ASSERT_TRUE(ZarvTesting::Eventually([&] { return Count(kLogVerbose, "Master host-2 is valid") == 1; }));
   MsgLibTesting::OnPool([&] { answer = election->VerifyMaster(record); });
   EXPECT_TRUE(answer);
   EXPECT_EQ(Count(kLogWarning, "Failed to connect to master host-2"), 1u);
   CloseHost2();
}

// Claims in host-2's name from its address and election port, ten a second from the start, each
// naming an election of its own and a port where host-2's agent does not answer: port 1, which
// refuses, or another TLS service of host-2 that completes the handshake with host-2's certificate
// and never answers. The port is tried, goes unanswered within a try's short wait and waits longer
// each time, which holds nothing against host-2. Once host-2's agent claims at its own port, that
// port answers, the forged claims are asked there (and denied) as claims naming it would be, and
// the real claim is followed as soon whichever port they name.
TEST_F(ElectionTrustTest, ClaimsNamingAnotherPortDoNotDelayTheRealMastersClaim) {
   std::vector<int64_t> delays;
   for (const bool service : {false, true}) {
      SCOPED_TRACE(service ? "another TLS service of host-2" : "a refusing port");
      ZarvTesting::WatchedClock &clock = ZarvTesting::NewClock();
      Brask::System::ScopedClock scoped(clock);
      ClaimSocket host2;
      std::unique_ptr<ElectionGroup> made = MasterBesideHost2(clock, host2, right_);
      ElectionGroup &group = *made;
      ClusterElection *election = group[0].election.GetPtr();
      ASSERT_EQ(group.StateOf(0), ClusterElection::kMaster);
      const uint32_t named = service ? ListenAsAnotherServiceOfHost2() : 1;
      const size_t before = capture_->Records().size();
      auto count = [&](int level, const std::string &text) {
         size_t n = 0;
         std::vector<Brask::Service::LogCapture::Record> records = capture_->Records();
         for (size_t k = before; k < records.size(); ++k) {
            n += records[k].level == level && records[k].text == text ? 1 : 0;
         }
         return n;
      };

      std::mt19937_64 random(7);
      bool real = false;
      int64_t sinceReal = kSecond;
      auto send = [&] {
         host2.Send(MasterClaim(random() | 1, named, 3), group.PortOf("host-1"));
         if (real && sinceReal >= kSecond) {
            host2.Send(MasterClaim(election->GetElectionId(), port_, 3), group.PortOf("host-1"));
            sinceReal = 0;
         }
         sinceReal += 100000;
         host2.Drain();
      };
      group.RunFor(3 * kSecond, 100000, send);
      ASSERT_EQ(group.StateOf(0), ClusterElection::kMaster) << "a forged claim is not followed";
      real = true;
      int64_t passed =
         group.RunUntil([&] { return group.StateOf(0) != ClusterElection::kMaster; }, 20 * kSecond, 100000, send);
      delays.push_back(passed);
      EXPECT_LE(passed, 4 * kSecond + kSecond / 2);
      EXPECT_EQ(count(kLogWarning, "Host host-2 cannot be reached at cluster port " + std::to_string(named) +
                                      ", named in host-2's datagrams"),
                1u)
         << "one line, the others summed";
      EXPECT_EQ(count(kLogWarning, "Failed to connect to master host-2"), 0u) << "a try is said at verbose";
      if (service) {
         std::lock_guard<std::mutex> hold(mutex_);
         EXPECT_LE(otherAccepted_, 3u) << "an unanswered port waits longer each time";
      }
      group.Stop();
      CloseHost2();
   }
   ASSERT_EQ(delays.size(), 2u);
   EXPECT_LE(delays[1], delays[0] + kSecond) << "a service that never answers costs no more than a refusing port";
   printf("real claim followed after %.1f s (refusing port), %.1f s (another TLS service)\n",
          double(delays[0]) / kSecond, double(delays[1]) / kSecond);
}

// host-2's agent confirmed that it is master of its election. Claims in its name of other
// elections follow: one naming TCP port 1, one checked once host-2's agent no longer answers at
// all. Neither undoes the confirmation within the time a confirmation is trusted.
TEST_F(ElectionTrustTest, NoForgedClaimAndNoUnansweredCheckUndoesAConfirmation) {
   ZarvTesting::WatchedClock &clock = ZarvTesting::NewClock();
   Brask::System::ScopedClock scoped(clock);
   ClaimSocket host2;
   std::unique_ptr<ElectionGroup> made = MasterBesideHost2(clock, host2, right_);
   ElectionGroup &group = *made;
   ClusterElection *election = group[0].election.GetPtr();
   ASSERT_EQ(group.StateOf(0), ClusterElection::kMaster);
   const uint64_t id = election->GetElectionId();
   ASSERT_NE(id, 0u);

   ElectionRecord claim;
   claim.msg = MasterClaim(id, port_, 3);
   claim.hostId = "host-2";
   claim.address = "127.0.0.1";
   auto verify = [&](const ElectionRecord &record) {
      bool answer = false;
      MsgLibTesting::OnPool([&] { answer = election->VerifyMaster(record); });
      return answer;
   };
   auto ended = [&](size_t n) {
      return Count(kLogVerbose, "Master host-2 is valid") + Count(kLogVerbose, "Master host-2 is invalid") +
                Count(kLogWarning, "Failed to connect to master host-2") ==
             n;
   };
   EXPECT_FALSE(verify(claim)) << "the first ask only starts the check";
   group.RunUntil([&] { return ended(1); }, 5 * kSecond);
   ASSERT_TRUE(verify(claim));

   ElectionRecord forged = claim;
   forged.msg = MasterClaim(id + 1, 1, 3);
   EXPECT_FALSE(verify(forged));
   group.RunUntil([&] { return ended(2); }, 5 * kSecond);
   EXPECT_TRUE(verify(claim)) << "a claim naming another election and port undid the confirmation";

   // host-2's agent is gone: the check of the next claim is refused.
   CloseHost2();
   forged.msg.electionId = id + 2;
   EXPECT_FALSE(verify(forged));
   group.RunUntil([&] { return ended(3); }, 5 * kSecond);
   EXPECT_EQ(Count(kLogWarning, "Failed to connect to master host-2"), 1u);
   EXPECT_TRUE(verify(claim)) << "an unanswered check undid the confirmation";
   group.Stop();
}

// Claims in host-2's name of elections it is not master of, ten a second for 20 s: each check that
// they start is answered, and every one goes over the connection the first one opened. Once host-2
// drops that connection, the next check opens one of its own and is answered there: a connection
// closed while kept is no answer.
TEST_F(ElectionTrustTest, ChecksOfOneHostShareAConnection) {
   ZarvTesting::WatchedClock &clock = ZarvTesting::NewClock();
   Brask::System::ScopedClock scoped(clock);
   ClaimSocket host2;
   std::unique_ptr<ElectionGroup> made = MasterBesideHost2(clock, host2, right_);
   ElectionGroup &group = *made;
   ASSERT_EQ(group.StateOf(0), ClusterElection::kMaster);

   std::mt19937_64 random(11);
   auto send = [&] {
      host2.Send(MasterClaim(random() | 1, port_, 3), group.PortOf("host-1"));
      host2.Drain();
   };
   auto accepted = [&] {
      std::lock_guard<std::mutex> hold(mutex_);
      return acceptedTotal_;
   };
   group.RunFor(20 * kSecond, 100000, send);
   ASSERT_EQ(group.StateOf(0), ClusterElection::kMaster);
   const size_t answered = Count(kLogVerbose, "Master host-2 is invalid");
   EXPECT_GE(answered, 5u) << "a denied host is asked again within 4 s";
   EXPECT_EQ(accepted(), 1u) << "each of " << answered << " checks opened a connection";

   // host-2 lets the kept connection go.
   Ref<MsgConnection> first;
   {
      std::lock_guard<std::mutex> hold(mutex_);
      first = accepted_.front();
      accepted_.erase(accepted_.begin());
   }
   MsgLibTesting::CloseAndSettle(first.GetPtr());
   group.RunUntil([&] { return Count(kLogVerbose, "Master host-2 is invalid") >= answered + 2; }, 20 * kSecond, 100000,
                  send);
   EXPECT_GE(Count(kLogVerbose, "Master host-2 is invalid"), answered + 2);
   EXPECT_EQ(accepted(), 2u);
   EXPECT_EQ(Count(kLogWarning, "Connection to master host-2 died"), 0u);
   EXPECT_EQ(Count(kLogWarning, "Failed to connect to master host-2"), 0u);
   group.Stop();
   CloseHost2();
}

}  // namespace
