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
#include <functional>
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
#include "testing/mocks/cluster/fakeClusterManager.h"
#include "vask/vaskTypes.h"
#include "zarv/common/zarvTestSupport.h"
#include "zarv/common/zarvTime.h"
#include "zarv/vask/public/ravikNotification.h"
#include "zarv/vask/ravik/cluster/clusterDatagramTrust.h"
#include "zarv/vask/ravik/cluster/clusterElection.h"
#include "zarv/vask/ravik/cluster/clusterHostList.h"
#include "zarv/vask/ravik/cluster/clusterPersistence.h"
#include "zarv/vask/ravik/cluster/ravikData.h"
#include "zarv/vask/ravik/msg/msgLibTestSupport.h"

namespace {

using Brask::MakeRef;
using Brask::Ref;
using Brask::Service::kLogError;
using Brask::Service::kLogInfo;
using Brask::Service::kLogVerbose;
using Brask::Service::kLogWarning;
using ClusterTesting::ElectionGroup;
using Vask::Cluster::ClusterElection;
using Vask::Cluster::ClusterHostList;
using Vask::Cluster::ClusterPersistence;
using Vask::Cluster::DatagramTrust;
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

// host-2's claim to the election's port once a second of steps of 100 ms, each step a call; what the
// election sent host-2 is not looked at.
struct EverySecond {
   ClaimSocket &host2;
   uint32_t to;
   ElectionDatagram claim;
   int64_t since = kSecond;
   void operator()() {
      if (since >= kSecond) {
         host2.Send(claim, to);
         since = 0;
      }
      since += 100000;
      host2.Drain();
   }
};

class ElectionTrustTest : public RavikTest::SSLTest {
protected:
   void SetUp() override {
      SSLTest::SetUp();
      ZarvTesting::Settings();
      Vask::Notifications::StartNotificationsModule();
      MakeRef<ClusterElection>();
      capture_ =
         std::make_unique<Brask::Service::LogCapture>(std::vector<std::string>{"Election", "Message", "Cluster"});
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
      // Its links go before the listeners and the connections they reach.
      persistence_ = Ref<ClusterPersistence>();
      CloseHost2();
      MsgLib::Init(false);
   }
   // Before the election the test made goes: the connections' listeners point at it.
   void CloseHost2() {
      for (Ref<MsgLib::Acceptor> *acceptor : {&acceptor_, &serviceAcceptor_}) {
         if (*acceptor) {
            (*acceptor)->Close();
            *acceptor = Ref<MsgLib::Acceptor>();
         }
      }
      DropHost2Connections();
      CloseAll(serviceAccepted_);
   }
   // host-2's agent lets go of every connection it took, and goes on listening.
   void DropHost2Connections() { CloseAll(accepted_); }
   void CloseAll(std::vector<Ref<MsgConnection>> &connections) {
      std::vector<Ref<MsgConnection>> taken;
      {
         std::lock_guard<std::mutex> hold(mutex_);
         taken.swap(connections);
      }
      for (const auto &connection : taken) {
         MsgLibTesting::CloseAndSettle(connection.GetPtr());
      }
   }

   // What host-2's other TLS service (its host-management service, say) does with what it reads:
   // it shows the host's certificate, as every service of the host does.
   enum class Service { kSilent, kMalformedReply };
   // host-2's agent at port_ (ListenAsHost2) serves the fetches host-1 asks of it, from this
   // process's persistence as its agent would; the service at servicePort_ reads them, and the
   // checks it is asked, and never answers, or answers a fetch with a reply too short to be one.
   void ListenAsHost2Service(Service behaviour) {
      auto request = [this, behaviour](MsgConnection *c, MsgLib::Msg *m) {
         bool ours = false;
         {
            std::lock_guard<std::mutex> hold(mutex_);
            for (const auto &taken : serviceAccepted_) {
               ours = ours || taken.GetPtr() == c;
            }
            serviceRead_ += ours ? 1 : 0;
         }
         if (!ours) {
            if (persistence_) {
               persistence_->ReadComplete(c, m);
            }
         } else if (behaviour == Service::kMalformedReply) {
            Ref<MsgLib::Msg> reply(new MsgLib::Msg(8, 6));
            std::memset(reply->GetBody(), 0, 8);
            c->SendMsg(reply.GetPtr());
         }
      };
      listeners_.Register(5, request);
      listeners_.Register(6, [this](MsgConnection *c, MsgLib::Msg *m) { persistence_->ReadComplete(c, m); });
      Accept(servicePort_, serviceAccepted_, serviceTotal_, serviceAcceptor_);
   }
   // host-1's persistence, which fetches from host-2 over links of its own (its manager knows no
   // master) at the ports the election's trust gives; what it is handed is counted by kind.
   void StartPersistence(ClusterElection *election) {
      Ref<Vask::HostInfo> host2(new Vask::HostInfo());
      host2->hostId = "host-2";
      host2->sslThumbprint = right_;
      fetchManager_->SetHost("host-2", host2);
      persistence_ = MakeRef<ClusterPersistence>(fetchManager_.GetPtr(), "/nonexistent/");
      persistence_->Init();
      for (uint32_t kind = 0; kind < ClusterPersistence::kKindCount; ++kind) {
         persistence_->SetHandlers(
            kind,
            [this](uint32_t k, int64_t, const uint8_t *, uint32_t, bool, uint32_t) {
               std::lock_guard<std::mutex> hold(mutex_);
               ++handled_[k];
            },
            [this](uint32_t k, int64_t requested, const ClusterPersistence::FetchReply &reply, MsgLib::Msg *m) {
               reply(k, requested, requested, blob_, m);
            });
      }
      persistence_->Start(election);
   }
   size_t Handled(uint32_t kind) {
      std::lock_guard<std::mutex> hold(mutex_);
      return handled_[kind];
   }
   size_t ServiceRead() {
      std::lock_guard<std::mutex> hold(mutex_);
      return serviceRead_;
   }
   size_t ServiceTotal() {
      std::lock_guard<std::mutex> hold(mutex_);
      return serviceTotal_;
   }

   // host-2's cluster port; the checks it is asked go to the election.
   void ListenAsHost2(ClusterElection *election) {
      auto handler = [this, election](MsgConnection *c, MsgLib::Msg *m) {
         {
            std::lock_guard<std::mutex> hold(mutex_);
            for (const auto &taken : serviceAccepted_) {
               if (taken.GetPtr() == c) {
                  return;
               }
            }
         }
         election->HandleVerifyMsg(c, m);
      };
      listeners_.Register(26, handler);
      listeners_.Register(27, handler);
      Accept(port_, accepted_, acceptedTotal_, acceptor_);
   }
   // A TLS listener of host-2's on 127.0.0.1 that keeps what it takes in into, counted in total.
   void Accept(uint32_t &port, std::vector<Ref<MsgConnection>> &into, size_t &total, Ref<MsgLib::Acceptor> &out) {
      MsgLibTesting::OnPool([&] {
         MsgLib::CreateAcceptor(
            "127.0.0.1", port,
            [this, &into, &total](MsgLib::Acceptor *, MsgConnection *c, MsgLib::DeadConnectionCallback &dead) {
               std::lock_guard<std::mutex> hold(mutex_);
               into.emplace_back(c);
               ++total;
               dead = [](MsgConnection *) {};
            },
            out);
      });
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
   size_t Count(int level, const std::string &text, const std::string &logger = "Election") {
      std::vector<std::string> lines = ZarvTesting::Texts(*capture_, level, logger);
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
   // host-2's other TLS service: what it took, how many fetch requests it read.
   std::vector<Ref<MsgConnection>> serviceAccepted_;
   size_t serviceTotal_ = 0;
   size_t serviceRead_ = 0;
   uint32_t servicePort_ = 0;
   Ref<MsgLib::Acceptor> serviceAcceptor_;
   Ref<ClusterMocks::FakeClusterManager> fetchManager_{MakeRef<ClusterMocks::FakeClusterManager>()};
   Ref<ClusterPersistence> persistence_;
   Ref<Vask::Cluster::RAVIKData> blob_{
      new Vask::Cluster::RAVIKData(reinterpret_cast<const uint8_t *>("x"), 1, false, 0)};
   size_t handled_[ClusterPersistence::kKindCount] = {};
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
   EverySecond announce{host2, group.PortOf("host-1"), claim};
   // Less than the 2 s after which a failed check is tried again.
   group.RunFor(kSecond + kSecond / 2, 100000, std::ref(announce));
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
         announce.since = kSecond;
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

// host-2's agent answered at a port that a stranger of host-2's host holds now, an ordinary one, where
// it shows a certificate outside the host list; host-2's claims name the port its agent is at. What
// the stranger showed is no answer of host-2's: the held port counts as silent, host-2 is sought where
// its claims say and followed there, and it is held invalid for nothing.
TEST_F(ElectionTrustTest, AStrangersCertificateAtTheMastersOldPortIsNoAnswerOfTheMaster) {
   ZarvTesting::WatchedClock &clock = ZarvTesting::NewClock();
   Brask::System::ScopedClock scoped(clock);
   ClaimSocket host2;
   std::unique_ptr<ElectionGroup> made = MasterBesideHost2(clock, host2, right_);
   ElectionGroup &group = *made;
   ClusterElection *election = group[0].election.GetPtr();
   ASSERT_EQ(group.StateOf(0), ClusterElection::kMaster);
   // The stranger: a TLS service whose certificate host-1's manager does not find in the list.
   ListenAsHost2Service(Service::kSilent);
   const uint32_t held = servicePort_;
   ASSERT_GE(held, MsgLib::kPrivilegedPortEnd);
   group[0].manager->SetUntrusted([held](MsgConnection *c) {
      std::string address;
      uint32_t port = 0;
      c->GetPeerAddress(address, port);
      return port == held;
   });
   election->GetDatagramTrust()->Answered("host-2", held);

   const ElectionDatagram claim = MasterClaim(election->GetElectionId(), port_, 3);
   EverySecond announce{host2, group.PortOf("host-1"), claim};
   const int64_t passed = group.RunUntil([&] { return group.StateOf(0) != ClusterElection::kMaster; }, 20 * kSecond,
                                         100000, std::ref(announce));
   EXPECT_LE(passed, 5 * kSecond) << "host-2 was not followed";
   EXPECT_EQ(Count(kLogInfo, "Election State Change Master => Startup : Another master detected"), 1u);
   EXPECT_EQ(Count(kLogWarning, "Master host-2 showed another certificate at 127.0.0.1:" + std::to_string(held) +
                                   " - not reached there"),
             1u);
   EXPECT_EQ(Count(kLogError, "Master host-2 has invalid credentials - marking as invalid"), 0u);
   EXPECT_EQ(election->GetDatagramTrust()->ProvenPort("host-2"), port_);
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
      uint32_t named = 1;
      if (service) {
         servicePort_ = 0;
         ListenAsHost2Service(Service::kSilent);
         named = servicePort_;
      }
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
         EXPECT_LE(serviceTotal_, 3u) << "an unanswered port waits longer each time";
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

   // host-2's agent is gone: the check of the next claim is refused. The connection the last
   // check left open may not be seen closed yet, and a check on it then ends untold: the claims
   // go on coming, as a host's do, until one connects anew.
   CloseHost2();
   forged.msg.electionId = id + 2;
   EXPECT_FALSE(verify(forged));
   group.RunUntil([&] { return ended(3); }, 5 * kSecond, 100000, [&] { verify(forged); });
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

// A fetch link whose handshake host-2's other TLS service completed, and where that service read
// the request and never answered (or answered with no reply), proves no port: nothing before it,
// nor, once the agent answered at its own port meanwhile (its check's answer), another port in
// place of that one, while the service still holds the link and reads the next request on it. The
// link after its time-out goes to the agent's port, however often datagrams in host-2's name name
// the service's.
TEST_F(ElectionTrustTest, AFetchLinkThatAnotherServiceOfTheHostTookProvesNoPort) {
   for (Service behaviour : {Service::kSilent, Service::kMalformedReply}) {
      SCOPED_TRACE(static_cast<int>(behaviour));
      ZarvTesting::WatchedClock &clock = ZarvTesting::NewClock();
      Brask::System::ScopedClock scoped(clock);
      // Only its trust: the election never runs.
      Ref<ClusterElection> election = MakeRef<ClusterElection>();
      // The persistence takes the fetch messages' listeners first; the services' routing follows.
      StartPersistence(election.GetPtr());
      ListenAsHost2(election.GetPtr());
      ListenAsHost2Service(behaviour);
      DatagramTrust &trust = *election->GetDatagramTrust();
      auto announce = [&](uint32_t kind, int64_t version, uint32_t port) {
         MsgLibTesting::OnPool([&] { persistence_->VersionChange(kind, version, "host-2", "127.0.0.1", port, 5); });
      };
      auto agentTook = [&] {
         std::lock_guard<std::mutex> hold(mutex_);
         return acceptedTotal_;
      };
      // Whether the service read that many requests more than it had read before the step (and
      // answered each, if it answers).
      auto serviceDone = [&](size_t readBefore, size_t shortBefore, size_t reads) {
         return ZarvTesting::Eventually([&] { return ServiceRead() >= readBefore + reads; }) &&
                (behaviour == Service::kSilent || ZarvTesting::Eventually([&] {
                    return Count(kLogError, "Short RAVIKMsgHostListReply", "Cluster") >= shortBefore + reads;
                 }));
      };
      const size_t agentBefore = agentTook();
      size_t read = ServiceRead();
      size_t malformed = Count(kLogError, "Short RAVIKMsgHostListReply", "Cluster");

      // Nothing proven yet: an announcement names the service's port, and the link goes there.
      announce(0, 8, servicePort_);
      ASSERT_TRUE(serviceDone(read, malformed, 1));
      ASSERT_EQ(ServiceTotal(), 1u) << "the link reached the service";
      EXPECT_EQ(trust.ProvenPort("host-2"), 0u) << "a handshake and a send proved the service's port";

      // host-2's agent answers the election's check at its own port; the service still holds the
      // link, and the next kind's request goes over it.
      trust.Answered("host-2", port_);
      read = ServiceRead();
      malformed = Count(kLogError, "Short RAVIKMsgHostListReply", "Cluster");
      announce(1, 8, servicePort_);
      ASSERT_TRUE(serviceDone(read, malformed, 1)) << "the request went over the service's link";
      ZarvTesting::Briefly();
      ASSERT_EQ(ServiceTotal(), 1u);
      EXPECT_EQ(agentTook(), agentBefore) << "the request went to the agent";
      EXPECT_EQ(trust.ProvenPort("host-2"), port_) << "the service's link took the agent's port's place";

      // Datagrams name the service's port for seconds while that fetch times out: the link after
      // goes where the agent answered, and the agent serves the kind.
      for (int second = 0; second < 3; ++second) {
         trust.Named("host-2", servicePort_, clock.MonotonicMicros());
         clock.Advance(kSecond);
      }
      ASSERT_EQ(Handled(1), 0u);
      announce(1, 9, servicePort_);
      EXPECT_TRUE(ZarvTesting::Eventually([&] { return Handled(1) == 1; })) << "the agent served no fetch";
      ZarvTesting::Briefly();
      EXPECT_EQ(agentTook(), agentBefore + 1);
      EXPECT_EQ(ServiceTotal(), 1u) << "the link after went to the service's port again";
      EXPECT_EQ(trust.ProvenPort("host-2"), port_);

      persistence_ = Ref<ClusterPersistence>();
      CloseHost2();
      std::fill(std::begin(handled_), std::end(handled_), 0);
      serviceRead_ = serviceTotal_ = 0;
      port_ = servicePort_ = 0;
   }
}

// Before host-2 claims, a datagram in its name names the port of host-2's other TLS service and a
// newer host list: with nothing proven, a fetch link goes there, whose handshake the service
// completes, and the service holds it, reading what it is asked. host-1 becomes host-2's slave, its
// check of host-2's claim answered at host-2's cluster port. From then on the claims in host-2's
// name (anyone may write one whole, election and all) name the service's port. Three times a
// datagram in host-2's name announces a newer version of another kind, whose request goes over the
// service's link, and the connection to the master drops right after the service read it: host-1
// reconnects each time where host-2's agent answered, not where the claim it follows names.
TEST_F(ElectionTrustTest, ASlaveReconnectsWhereItsMastersAgentAnsweredWhateverDatagramsNamed) {
   ZarvTesting::WatchedClock &clock = ZarvTesting::NewClock();
   Brask::System::ScopedClock scoped(clock);
   ClaimSocket host2;
   ElectionGroup group(clock, {"host-1", "host-2"}, {"host-1"}, {{"host-2", host2.Port()}});
   ClusterElection *election = group[0].election.GetPtr();
   election->SetNewHostList(TrustList(2, right_));
   StartPersistence(election);
   ListenAsHost2(election);
   ListenAsHost2Service(Service::kSilent);
   ASSERT_NE(port_, servicePort_);
   const uint64_t id = 0x5eed;
   // host-2's agent answers the check of its claim at its cluster port; nothing answers elsewhere.
   election->SetVerifyAnswerForTest(
      [this, id](const std::string &, uint64_t electionId, uint32_t tcpPort, bool &master, uint64_t &answeredId) {
         if (tcpPort != port_) {
            return ClusterElection::TestAnswer::kUnreachable;
         }
         answeredId = id;
         master = electionId == id;
         return ClusterElection::TestAnswer::kAnswered;
      });
   ElectionGroup::Qualify(group[0], 1);
   group.StartAll(true);
   auto connects = [&] { return group[0].manager->Copy(group[0].manager->connects); };

   // The claims in host-2's name, once a second once claimPort is set, announce the versions
   // host-1 holds.
   uint32_t claimPort = 0;
   auto held = [&] {
      ElectionDatagram msg = MasterClaim(id, claimPort, 0);
      for (uint32_t kind = 0; kind < ClusterPersistence::kKindCount; ++kind) {
         msg.versions[kind] = election->GetPersistentVersion(kind);
      }
      return msg;
   };
   int64_t tick = 0;
   auto send = [&] {
      if (claimPort != 0 && tick % 10 == 0) {
         host2.Send(held(), group.PortOf("host-1"));
      }
      ++tick;
      host2.Drain();
      if (group.StateOf(0) == ClusterElection::kSlave) {
         election->NoteMasterHeartbeat();
      }
   };
   // One datagram in host-2's name naming the service's port and a newer version of the kind;
   // whether the service read one more request after it.
   auto announceAtService = [&](uint32_t kind) {
      ElectionDatagram named = held();
      named.type = ClusterElection::kHostListVersionMsg;
      named.tcpPort = servicePort_;
      ++named.versions[kind];
      const size_t read = ServiceRead();
      host2.Send(named, group.PortOf("host-1"));
      return ZarvTesting::Eventually([&] { return ServiceRead() > read; });
   };

   group.RunUntil([&] { return group.StateOf(0) == ClusterElection::kStartup; }, 5 * kSecond);
   ASSERT_EQ(group.StateOf(0), ClusterElection::kStartup);
   ASSERT_TRUE(announceAtService(0)) << "no fetch link reached the service";
   EXPECT_EQ(ServiceTotal(), 1u);
   EXPECT_EQ(election->GetDatagramTrust()->ProvenPort("host-2"), 0u);

   claimPort = port_;
   group.RunUntil([&] { return group.StateOf(0) == ClusterElection::kSlave; }, 30 * kSecond, 100000, send);
   ASSERT_EQ(group.StateOf(0), ClusterElection::kSlave);
   ASSERT_EQ(election->GetDatagramTrust()->ProvenPort("host-2"), port_);

   claimPort = servicePort_;
   for (uint32_t kind = 1; kind < ClusterPersistence::kKindCount; ++kind) {
      SCOPED_TRACE(kind);
      ASSERT_TRUE(announceAtService(kind)) << "the request went to no service";
      ASSERT_EQ(ServiceTotal(), 1u) << "over the link the service holds";
      const size_t before = connects().size();
      election->MasterShutdown();
      group.RunUntil([&] { return connects().size() > before && group.StateOf(0) == ClusterElection::kSlave; },
                     30 * kSecond, 100000, send);
      ASSERT_EQ(group.StateOf(0), ClusterElection::kSlave);
      const std::vector<ClusterMocks::FakeClusterManager::Connect> made = connects();
      ASSERT_EQ(made.size(), before + 1);
      EXPECT_EQ(made.back().tcpPort, port_) << "the reconnect went to the port the followed claim names";
   }
   const std::vector<ClusterMocks::FakeClusterManager::Connect> made = connects();
   EXPECT_EQ(made.size(), 4u);
   for (const auto &connect : made) {
      EXPECT_EQ(connect.tcpPort, port_) << "a connect went to the port of host-2's other service";
   }
   EXPECT_EQ(Count(kLogInfo, "Slave to host host-2"), made.size());
   EXPECT_EQ(election->GetDatagramTrust()->ProvenPort("host-2"), port_);
   group.Stop();
   persistence_ = Ref<ClusterPersistence>();
   CloseHost2();
}

}  // namespace
