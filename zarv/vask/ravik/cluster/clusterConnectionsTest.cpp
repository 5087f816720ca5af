// The agents' listener, peer trust and the slave's connection to its master, over TLS (and plain
// TCP) on loopback with both ends in this process.

#include <arpa/inet.h>
#include <endian.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "lib/file/tempDirTestSupport.h"
#include "lib/ssl/sslTestCertificates.h"
#include "tamsk/lib/brask/main/logCaptureTestSupport.h"
#include "tamsk/lib/brask/asio/genericServerSocket.h"
#include "tamsk/lib/brask/asio/tcpClientSocketAsio.h"
#include "tamsk/lib/brask/asio/tcpServerSocketAsio.h"
#include "tamsk/lib/brask/ssl/sslBindingInfo.h"
#include "tamsk/lib/brask/ssl/sslContext.h"
#include "tamsk/lib/brask/ssl/sslStream.h"
#include "tamsk/lib/brask/ssl/sslTestSupport.h"
#include "tamsk/lib/brask/system/clock.h"
#include "tamsk/lib/brask/system/systemFactory.h"
#include "tamsk/lib/brask/system/thread.h"
#include "testing/cluster/electionGroup.h"
#include "testing/mocks/cluster/nullMsgConnection.h"
#include "vask/vaskTypes.h"
#include "zarv/common/zarvTime.h"
#include "zarv/vask/ravik/cluster/clusterBadIp.h"
#include "zarv/vask/ravik/cluster/clusterElection.h"
#include "zarv/vask/ravik/cluster/clusterHostList.h"
#include "zarv/vask/ravik/cluster/clusterManagerTestSupport.h"
#include "zarv/vask/ravik/interfaces/clusterNotifications.h"
#include "zarv/vask/ravik/cluster/clusterSettings.h"
#include "zarv/vask/ravik/cluster/clusterSlave.h"
#include "zarv/vask/ravik/msg/msgLibTestSupport.h"

namespace {

using namespace Vask::Cluster;
using namespace MsgLibTesting;
using Brask::Ref;
using Brask::Service::kLogError;
using Brask::Service::kLogInfo;
using Brask::Service::kLogVerbose;
using Brask::Service::kLogWarning;
using ClusterTesting::Host;
using ClusterTesting::List;
using ClusterTesting::Xml;
using ZarvTesting::Eventually;
using ZarvTesting::ScopedSetting;

// A TCP socket of our own on a loopback port chosen by the kernel: listening when asked (and then
// never accepting, so no TLS handshake is ever answered), else only bound.
struct BlockingSocket {
   explicit BlockingSocket(bool listening) {
      fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(listening ? INADDR_LOOPBACK : INADDR_ANY);
      EXPECT_EQ(0, ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)));
      EXPECT_EQ(0, ::listen(fd, 4));
      socklen_t length = sizeof(address);
      ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length);
      port = ntohs(address.sin_port);
   }
   ~BlockingSocket() { Close(); }
   void Close() {
      if (fd >= 0) {
         ::close(fd);
         fd = -1;
      }
   }
   int fd = -1;
   uint32_t port = 0;
};

// A port free on every local address now: the agent binds each address family on its own, so it
// is given a fixed port, as in production.
std::string FreePort() {
   BlockingSocket probe(false);
   return std::to_string(probe.port);
}

class ClusterConnectionsTest : public RavikTest::SSLTest {
protected:
   void SetUp() override {
      SSLTest::SetUp();
      ZarvTesting::Settings();
      ZarvTesting::InstallTlsIdentity(certs_->rsaServerPem, certs_->rsaServerKey);
      thumbprint_ = RavikTest::OpensslFingerprint(certs_->rsaServerPem, "sha1");
      ASSERT_FALSE(thumbprint_.empty());
      SetClusterSettings(ClusterSettings());
   }
   void TearDown() override {
      if (HasFailure()) {
         for (const auto &r : capture_.Records()) {
            printf("LOG %s: %.300s\n", r.logger.c_str(), r.text.c_str());
         }
      }
      for (const Ref<MsgConnection> &c : opened_) {
         CloseAndSettle(c.GetPtr());
      }
      std::vector<Ref<MsgConnection>> accepted;
      {
         std::lock_guard<std::mutex> hold(mutex_);
         accepted.swap(masterAccepted_);
      }
      for (const Ref<MsgConnection> &c : accepted) {
         CloseAndSettle(c.GetPtr());
      }
      if (master_) {
         master_->Close();
      }
      if (impl_) {
         impl_->CloseListener();
         EXPECT_TRUE(factory_->WaitStoresDone());
         // As in the agent, the manager outlives its connections, whose close callbacks may still
         // run once the test has ended.
         EXPECT_TRUE(testing::Mock::VerifyAndClearExpectations(factory_->election.GetPtr()));
         testing::Mock::AllowLeak(factory_->election.GetPtr());
         testing::Mock::AllowLeak(factory_->persistence.GetPtr());
         static auto *kept = new std::vector<Ref<ClusterManagerImpl>>();
         kept->push_back(impl_);
      }
      MsgLib::Init(false);
   }

   // The agent under test, host-1, with TLS as the setting says; it listens when asked.
   void StartAgent(bool listen = true) {
      factory_ = Brask::MakeRef<ClusterTesting::TestFactory>(dir_.path() + "/");
      impl_ = Brask::MakeRef<ClusterManagerImpl>(factory_);
      impl_->Init();
      MsgLib::Start();
      MsgLib::SetLocalPelvoSkarnics({});
      impl_->SetHostId("host-1");
      if (listen) {
         OnPool([&] { impl_->Listen(); });
         port_ = impl_->GetListenPort();
         ASSERT_NE(0u, port_);
      }
   }
   void Install(const std::vector<Ref<Vask::HostInfo>> &hosts) {
      Ref<Vask::HostList> list = List("fd-1", 1, hosts);
      impl_->ReplaceHostList(ClusterHostList::Create(list, Xml(list)));
   }
   // A peer that presents this process's certificate (and checks the agent's).
   Ref<MsgConnection> Dial(Recorder &recorder, uint32_t port = 0) {
      Ref<MsgConnection> c;
      OnPool([&] {
         MsgLib::CreateConnection(
            "host-1", thumbprint_, "127.0.0.1", port != 0 ? port : port_,
            [this](MsgConnection *, bool ok) {
               std::lock_guard<std::mutex> hold(mutex_);
               dialled_.push_back(ok);
            },
            recorder.Dead(), c);
      });
      opened_.push_back(c);
      return c;
   }
   size_t DialledOk() {
      std::lock_guard<std::mutex> hold(mutex_);
      return static_cast<size_t>(std::count(dialled_.begin(), dialled_.end(), true));
   }
   size_t Count(int level, const std::string &text, bool prefix = false) {
      return CountLines(capture_, level, text, prefix, "Cluster");
   }
   // The agent's lines at that level that begin with the text.
   std::vector<std::string> Lines(int level, const std::string &prefix) {
      std::vector<std::string> out;
      for (const std::string &line : ZarvTesting::Texts(capture_, level, "Cluster")) {
         if (line.rfind(prefix, 0) == 0) {
            out.push_back(line);
         }
      }
      return out;
   }
   int Bad(const std::string &address = "127.0.0.1") {
      uint8_t reason = 9;
      return impl_->IsBadIP(address, reason) ? reason : -1;
   }
   // A master of our own that records the connections it accepts.
   void StartMaster() {
      OnPool([&] {
         MsgLib::CreateAcceptor(
            "127.0.0.1", masterPort_,
            [this](MsgLib::Acceptor *, MsgConnection *c, MsgLib::DeadConnectionCallback &dead) {
               std::lock_guard<std::mutex> hold(mutex_);
               masterAccepted_.emplace_back(c);
               dead = masterSide_.Dead();
            },
            master_);
      });
   }
   // The master double answers each slave message as the master's agent does once it admitted
   // the slave: with its confirm.
   void ConfirmSlaves() {
      masterSide_.onMessage = [](MsgConnection *c, MsgLib::Msg *m) {
         if (m->GetType() == 0) {
            c->SendMsg(Ref<MsgLib::Msg>(new MsgLib::Msg(0, 1)).GetPtr());
         }
      };
   }
   size_t MasterAccepted() {
      std::lock_guard<std::mutex> hold(mutex_);
      return masterAccepted_.size();
   }
   bool Connect(uint32_t port, const std::string &masterId, Ref<ClusterMaster> &master) {
      bool ok = false;
      OnPool([&] { ok = impl_->ConnectToMaster("127.0.0.1", port, 0x1122334455667788ULL, masterId, master); });
      return ok;
   }
   // A self-signed certificate of a stranger's, which no host list names, and its thumbprint.
   void MakeStrangerCertificate() {
      strangerPem_ = dir_.path() + "/stranger.pem";
      const std::string command = "openssl req -x509 -key " + certs_->rsaOtherKey + " -out " + strangerPem_ +
                                  " -subj /CN=stranger.example -days 1 >/dev/null 2>&1";
      ASSERT_EQ(0, std::system(command.c_str()));
      strangerThumbprint_ = RavikTest::OpensslFingerprint(strangerPem_, "sha1");
      ASSERT_FALSE(strangerThumbprint_.empty());
      ASSERT_NE(thumbprint_, strangerThumbprint_);
   }
   // The stranger's whole handshake with the agent from an ordinary port of the loopback address,
   // showing its certificate: whether the agent then closed the connection.
   bool StrangerHandshake() {
      return HandshakeAndRead(Context(Store(strangerPem_, certs_->rsaOtherKey).GetPtr()).GetPtr());
   }
   // A TLS client of the context's that connects to the agent from an ordinary port of the loopback
   // address and reads: whether the agent closed the connection.
   bool HandshakeAndRead(Brask::Ssl::SSLContextImpl *context) {
      Ref<Brask::System::TCPClientSocket> socket;
      Ref<Brask::Ssl::SSLStream> tls;
      OnPool([&] {
         Brask::System::GetSystemFactory()->CreateTCPClientSocket(&socket);
         socket->Connect("127.0.0.1", static_cast<int>(port_));
      });
      context->CreateStream(socket.GetPtr(), tls);
      tls->ClientHandshake("", thumbprint_);
      char byte = 0;
      int32_t read = -1;
      try {
         read = tls->Read(&byte, 1);
      } catch (const Brask::Exception &) {
         read = 0;
      }
      tls->Close();
      return read == 0;
   }
   // A real election of host-1 over the agent under test, whose datagrams come to it from the
   // peers' port on their own loopback addresses.
   Ref<ClusterElection> ElectionOverTheAgent(const Ref<ClusterHostList> &list, uint32_t peersPort) {
      ElectionSettings settings;
      settings.udpPort = ClusterTesting::FreeUdpPort();
      Ref<ClusterElection> election = Brask::MakeRef<ClusterElection>(impl_.GetPtr(), settings, list, "host-1");
      election->SetPersistentVersion(0, list->GetVersion());
      election->ApplyPendingChanges(false);
      election->SetDestinationPortForTest([peersPort](const std::string &) { return peersPort; });
      EXPECT_TRUE(election->SetupSockets(false, false));
      return election;
   }

   Brask::Service::LogCapture capture_{{"Cluster", "Message"}};
   TempDir dir_;
   std::string thumbprint_;
   Ref<ClusterTesting::TestFactory> factory_;
   Ref<ClusterManagerImpl> impl_;
   uint32_t port_ = 0;
   ScopedListeners listeners_;
   Recorder agentSide_;
   Recorder peerSide_;
   Recorder masterSide_;
   std::mutex mutex_;
   std::vector<bool> dialled_;
   std::vector<Ref<MsgConnection>> opened_;
   std::vector<Ref<MsgConnection>> masterAccepted_;
   uint32_t masterPort_ = 0;
   Ref<MsgLib::Acceptor> master_;
   std::string strangerPem_;
   std::string strangerThumbprint_;
};

// The election datagrams of the listed hosts, each from the peers' port of its own loopback address.
class PeerDatagrams {
public:
   PeerDatagrams() {
      for (const char *address : {"127.0.0.1", "127.0.0.3"}) {
         const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
         sockaddr_in local{};
         local.sin_family = AF_INET;
         ::inet_pton(AF_INET, address, &local.sin_addr);
         local.sin_port = htons(static_cast<uint16_t>(_port));
         EXPECT_EQ(0, ::bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof local)) << address;
         socklen_t length = sizeof local;
         ::getsockname(fd, reinterpret_cast<sockaddr *>(&local), &length);
         _port = ntohs(local.sin_port);
         _fds.push_back(fd);
      }
   }
   ~PeerDatagrams() {
      for (int fd : _fds) {
         ::close(fd);
      }
   }
   uint32_t Port() const { return _port; }
   // From 127.0.0.1 (index 0) or 127.0.0.3 (1) to the election's port.
   void Send(size_t from, const ElectionDatagram &msg, uint32_t to) {
      sockaddr_in at{};
      at.sin_family = AF_INET;
      at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      at.sin_port = htons(static_cast<uint16_t>(to));
      ASSERT_EQ(static_cast<ssize_t>(sizeof msg),
                ::sendto(_fds[from], &msg, sizeof msg, 0, reinterpret_cast<sockaddr *>(&at), sizeof at));
   }

private:
   std::vector<int> _fds;
   uint32_t _port = 0;
};

// host-1 at an address of no peer, host-2 at 127.0.0.1 with the agent's certificate, host-3 at
// 127.0.0.3.
std::vector<Ref<Vask::HostInfo>> ThreeHosts(const std::string &thumbprint) {
   return {Host("host-1", "192.0.2.1", "AA:BB"), Host("host-2", "127.0.0.1", thumbprint),
           Host("host-3", "127.0.0.3", "CC:DD")};
}

// host-2's AmMaster and StartElection are read, in order, before host-3's Startup that follows them:
// none of them was dropped.
void ExpectHost2sClaimsTaken(ClusterElection &election, PeerDatagrams &peers) {
   for (uint32_t type : {ClusterElection::kAmMasterMsg, ClusterElection::kStartElectionMsg}) {
      peers.Send(0, ClusterTesting::Datagram(type, "host-2", 9), election.GetUdpPort());
   }
   peers.Send(1, ClusterTesting::Datagram(ClusterElection::kStartupMsg, "host-3"), election.GetUdpPort());
   for (uint32_t type : {ClusterElection::kAmMasterMsg, ClusterElection::kStartElectionMsg}) {
      ElectionRecord record;
      ASSERT_TRUE(election.ReadMsg(record, Brask::System::GetMonotonicMicros() + 20 * ZarvCommon::kSecond));
      ASSERT_EQ("host-2", record.hostId) << "host-2's datagrams were dropped";
      EXPECT_EQ(type, record.msg.type);
   }
}

TEST_F(ClusterConnectionsTest, APeerOfTheHostListIsAcceptedAndRead) {
   ScopedSetting port("ravik.tcpPort", FreePort());
   StartAgent();
   Install({Host("host-1", "127.0.0.1", "AA:BB"), Host("host-17", "192.0.2.17", thumbprint_)});
   listeners_.Register(15, agentSide_.Listener());
   Ref<MsgConnection> peer = Dial(peerSide_);
   ASSERT_TRUE(Eventually([&] { return DialledOk() == 1; }));
   Ref<MsgLib::Msg> msg(new MsgLib::Msg(4, 15));
   std::memcpy(msg->GetBody(), "ping", 4);
   peer->SendMsg(msg.GetPtr());
   ASSERT_TRUE(agentSide_.WaitForDeliveries(1));
   EXPECT_EQ("ping", agentSide_.Deliveries()[0].body);
   EXPECT_EQ(-1, Bad());
   EXPECT_EQ(0u, Count(kLogInfo, "Untrusted thumbprint", true));
}

TEST_F(ClusterConnectionsTest, AnUntrustedPeerIsClosedAndListedUntilAGoodPeerComesFromItsAddress) {
   if (geteuid() != 0) {
      GTEST_SKIP() << "needs privileged ports to connect from, as the agent has (run as root)";
   }
   ScopedSetting port("ravik.tcpPort", FreePort());
   StartAgent();
   Install({Host("host-17", "192.0.2.17", "AA:BB")});
   Ref<MsgConnection> refused = Dial(peerSide_);
   ASSERT_TRUE(Eventually([&] { return DialledOk() == 1; })) << "the agent's own certificate passes the peer";
   OnPool([&] { refused->StartRead(); });
   ASSERT_TRUE(peerSide_.WaitForDead(1)) << "the agent closes the connection";
   EXPECT_EQ(1u, Count(kLogInfo, "Untrusted thumbprint (" + thumbprint_ + ") for host 127.0.0.1 ()- failing verify"));
   EXPECT_EQ(1u, Count(kLogWarning, "Failed to verify host  (127.0.0.1) - closing connection"));
   EXPECT_EQ(ClusterManagerImpl::kInvalidCredentials, Bad());

   Install({Host("host-17", "192.0.2.17", thumbprint_)});
   listeners_.Register(15, agentSide_.Listener());
   Ref<MsgConnection> good = Dial(peerSide_);
   ASSERT_TRUE(
      Eventually([&] { return Count(kLogVerbose, "IP 127.0.0.1 no longer bad for reason Invalid Credentials") == 1; }));
   EXPECT_EQ(-1, Bad());
   ASSERT_TRUE(Eventually([&] { return DialledOk() == 2; }));
   good->SendMsg(Ref<MsgLib::Msg>(new MsgLib::Msg(0, 15)).GetPtr());
   EXPECT_TRUE(agentSide_.WaitForDeliveries(1));
}

// A connection that shows the given certificate thumbprint from an address.
class PeerWithThumbprint : public ClusterMocks::NullMsgConnection {
public:
   PeerWithThumbprint(const std::string &address, const std::string &thumbprint, uint32_t port = 8182)
       : _address(address), _port(port), _binding(new Brask::Ssl::SSLBindingInfoImpl("", nullptr, 0, thumbprint)) {}
   void GetPeerAddress(std::string &address, uint32_t &port) override {
      address = _address;
      port = _port;
   }
   void GetPeerBinding(Ref<Brask::System::BindingInfo> &out) override { out = _binding; }

private:
   std::string _address;
   uint32_t _port;
   Ref<Brask::System::BindingInfo> _binding;
};

TEST_F(ClusterConnectionsTest, TheMasterSaysAtErrorOnceForEachMemberThatComesFromAnOrdinaryPort) {
   ScopedSetting port("ravik.tcpPort", FreePort());
   StartAgent();
   Install({Host("host-17", "192.0.2.17", "AA:BB"), Host("host-18", "192.0.2.18", "CC:DD")});
   auto line = [](const char *address, uint32_t from) {
      return std::string("The member at ") + address + " connects from the ordinary port " + std::to_string(from) +
             ": any process of its host can connect as it, and strangers there can keep it out";
   };
   // Each step: a member's connection from a port, then how often each line has been said.
   struct Step {
      const char *address;
      uint32_t port;
      size_t from17;
      size_t from18;
   } steps[] = {
      {"192.0.2.17", 40001, 1, 0},  // said
      {"192.0.2.17", 40001, 1, 0},  // once for the member, not once per connection
      {"192.0.2.18", 1023, 1, 0},  // the last privileged port: nothing to say
      {"192.0.2.18", 1024, 1, 1},  // the first ordinary one
      {"192.0.2.17", 600, 1, 1},  // back on a privileged port...
      {"192.0.2.17", 40001, 2, 1},  // ...so the next ordinary one is said again
   };
   for (const Step &step : steps) {
      SCOPED_TRACE(std::string(step.address) + ":" + std::to_string(step.port));
      Ref<PeerWithThumbprint> peer(new PeerWithThumbprint(step.address, "AA:BB", step.port));
      impl_->NoteMemberPort(peer.GetPtr());
      EXPECT_EQ(step.from17, Count(kLogError, line("192.0.2.17", 40001)));
      EXPECT_EQ(step.from18, Count(kLogError, line("192.0.2.18", 1024)));
   }
}

// A stranger on host-2's host, any process there, shows a certificate of its own from an ordinary
// port, again and again: each connection is closed, said once with the others summed, and nothing is
// held against host-2's address, whose agent's claims the election still takes at once.
TEST_F(ClusterConnectionsTest, AStrangersCertificateFromAnOrdinaryPortIsClosedSummedAndHeldAgainstNobody) {
   Brask::System::SimulatedClock &clock = ZarvTesting::NewClock();
   Brask::System::ScopedClock scoped(clock);
   ScopedSetting port("ravik.tcpPort", FreePort());
   MakeStrangerCertificate();
   StartAgent();
   Ref<Vask::HostList> list = List("fd-1", 1, ThreeHosts(thumbprint_));
   impl_->ReplaceHostList(ClusterHostList::Create(list, Xml(list)));
   for (int attempt = 1; attempt <= 3; ++attempt) {
      SCOPED_TRACE(attempt);
      EXPECT_TRUE(StrangerHandshake()) << "closed by the agent";
   }
   const std::string said = "A peer at 127.0.0.1 port ";
   const std::string rest = " showed a certificate that is not in the host list (" + strangerThumbprint_ +
                            ") - closing the connection; that port is not privileged, so 127.0.0.1 is not marked bad";
   ASSERT_TRUE(Eventually([&] { return !Lines(kLogWarning, said).empty(); }));
   std::vector<std::string> lines = Lines(kLogWarning, said);
   ASSERT_EQ(1u, lines.size()) << "the others are summed";
   EXPECT_THAT(lines[0], testing::EndsWith(rest));
   EXPECT_GE(std::stoul(lines[0].substr(said.size())), MsgLib::kPrivilegedPortEnd);
   EXPECT_EQ(0u, Count(kLogInfo, "Untrusted thumbprint", true));
   EXPECT_EQ(0u, Count(kLogWarning, "Failed to verify host", true));
   EXPECT_EQ(-1, Bad());
   // The first ordinary port is one too.
   Ref<PeerWithThumbprint> boundary(new PeerWithThumbprint("127.0.0.1", strangerThumbprint_, 1024));
   EXPECT_FALSE(impl_->VerifyThumbprint(boundary.GetPtr()));
   EXPECT_EQ(-1, Bad());

   PeerDatagrams peers;
   Ref<ClusterElection> election = ElectionOverTheAgent(ClusterHostList::Create(list, Xml(list)), peers.Port());
   ExpectHost2sClaimsTaken(*election, peers);
   election->CloseSockets();
   // host-2's agent, with its own certificate, is let in and read.
   listeners_.Register(15, agentSide_.Listener());
   Ref<MsgConnection> member = Dial(peerSide_);
   ASSERT_TRUE(Eventually([&] { return DialledOk() == 1; }));
   member->SendMsg(Ref<MsgLib::Msg>(new MsgLib::Msg(0, 15)).GetPtr());
   EXPECT_TRUE(agentSide_.WaitForDeliveries(1));

   clock.Advance(ZarvSummedLines::kDefaultIntervalMicros);
   EXPECT_TRUE(Eventually([&] {
      return Count(
                kLogWarning,
                "In the last 10 s, 3 more connections at ordinary ports showed certificates that are not in the host "
                "list, from 127.0.0.1 (3)") == 1;
   }));
}

// Only the root of a host can be at one of its privileged ports: a certificate outside the host list
// shown from there is the host's own, and its address is listed as bad until a peer of the list
// comes from it. The root of any host can come as often as it likes: a thousand such connections
// within a second are said once, the rest counted in one line.
TEST_F(ClusterConnectionsTest, ACertificateOutsideTheListFromAPrivilegedPortStillMarksTheAddress) {
   Brask::System::SimulatedClock &clock = ZarvTesting::NewClock();
   Brask::System::ScopedClock scoped(clock);
   StartAgent(false);
   Install({Host("host-17", "192.0.2.17", "AA:BB")});
   for (uint32_t port : {512u, 1023u}) {
      SCOPED_TRACE(port);
      const std::string address = "192.0.2." + std::to_string(port % 200);
      const std::string line = "Untrusted thumbprint (EE:FF) for host " + address + " ()- failing verify";
      Ref<PeerWithThumbprint> refused(new PeerWithThumbprint(address, "EE:FF", port));
      for (int n = 0; n < 1000; ++n) {
         EXPECT_FALSE(impl_->VerifyThumbprint(refused.GetPtr()));
         ASSERT_EQ(1u, Count(kLogInfo, line));
         ASSERT_EQ(ClusterManagerImpl::kInvalidCredentials, Bad(address)) << "every one marks the address";
      }
      clock.Advance(ZarvSummedLines::kDefaultIntervalMicros);
      EXPECT_TRUE(Eventually([&] {
         return Count(kLogInfo,
                      "In the last 10 s, 999 more connections at privileged ports showed certificates that are not in "
                      "the host list, from " +
                         address + " (999)") == 1;
      }));
      EXPECT_EQ(port == 512u ? 1u : 2u, Count(kLogInfo, "Untrusted thumbprint", true)) << "one for each address";
      Ref<PeerWithThumbprint> listed(new PeerWithThumbprint(address, "AA:BB", 40000));
      EXPECT_TRUE(impl_->VerifyThumbprint(listed.GetPtr()));
      EXPECT_EQ(-1, Bad(address));
   }
}

// A member whose certificate changed comes from its privileged port beside the roots of 16 other
// hosts at theirs, a thousand times each: the member's line is said and its address named.
TEST_F(ClusterConnectionsTest, AMembersOtherCertificateIsSaidBesideAFloodOfStrangersCertificates) {
   Brask::System::SimulatedClock &clock = ZarvTesting::NewClock();
   Brask::System::ScopedClock scoped(clock);
   StartAgent(false);
   Install({Host("host-17", "192.0.2.17", "AA:BB")});
   std::vector<Ref<PeerWithThumbprint>> strangers;
   for (int n = 0; n < 16; ++n) {
      strangers.push_back(
         Ref<PeerWithThumbprint>(new PeerWithThumbprint("198.51.100." + std::to_string(10 + n), "EE:FF", 600)));
   }
   Ref<PeerWithThumbprint> member(new PeerWithThumbprint("192.0.2.17", "CC:DD", 700));
   for (int round = 0; round < 1000; ++round) {
      for (const auto &stranger : strangers) {
         ASSERT_FALSE(impl_->VerifyThumbprint(stranger.GetPtr()));
      }
      if (round % 100 == 50) {
         ASSERT_FALSE(impl_->VerifyThumbprint(member.GetPtr()));
      }
   }
   EXPECT_EQ(1u, Count(kLogInfo, "Untrusted thumbprint (CC:DD) for host 192.0.2.17 ()- failing verify"));
   EXPECT_EQ(2u, Count(kLogInfo, "Untrusted thumbprint", true)) << "a stranger's and the member's";
   clock.Advance(ZarvSummedLines::kDefaultIntervalMicros);
   EXPECT_TRUE(Eventually([&] {
      return Count(kLogInfo,
                   "In the last 10 s, 16008 more connections at privileged ports showed certificates that are not in "
                   "the host list, from 198.51.100.11 (1000), 198.51.100.12 (1000), 198.51.100.13 (1000), "
                   "198.51.100.14 (1000), 198.51.100.15 (1000), 198.51.100.16 (1000), 198.51.100.17 (1000), "
                   "198.51.100.18 (1000), 192.0.2.17 (9), and 7999 from 8 other addresses") == 1;
   }));
}

TEST_F(ClusterConnectionsTest, APeerWithoutACertificateIsRefusedThoughAHostHasNoThumbprint) {
   ScopedSetting port("ravik.tcpPort", FreePort());
   StartAgent();
   Install({Host("host-17", "192.0.2.17", ""), Host("host-18", "192.0.2.18", "AA:BB")});
   // The trust check itself: an empty thumbprint matches no record, not even one without.
   Ref<PeerWithThumbprint> anonymousPeer(new PeerWithThumbprint("192.0.2.40", "", 700));
   EXPECT_FALSE(impl_->VerifyThumbprint(anonymousPeer.GetPtr()));
   EXPECT_EQ(1u, Count(kLogInfo, "Untrusted thumbprint () for host 192.0.2.40 ()- failing verify"));
   EXPECT_EQ(ClusterManagerImpl::kInvalidCredentials, Bad("192.0.2.40"));
   Ref<PeerWithThumbprint> knownPeer(new PeerWithThumbprint("192.0.2.41", "AA:BB"));
   EXPECT_TRUE(impl_->VerifyThumbprint(knownPeer.GetPtr()));

   // Over the wire the peer never gets as far as a connection, however often it comes; the lines
   // it leaves are summed as the port's other strangers, so that a flood of such hellos does not
   // fill the log.
   Ref<Brask::Ssl::SSLContextImpl> anonymous = Context(Store("", "", {certs_->caPem}).GetPtr());
   for (int attempt = 1; attempt <= 3; ++attempt) {
      SCOPED_TRACE(attempt);
      EXPECT_TRUE(HandshakeAndRead(anonymous.GetPtr())) << "closed by the agent";
   }
   EXPECT_EQ(0u, Count(kLogWarning, "Failed to verify host", true)) << "refused before the trust check";
   for (const char *line : {"No peer binding info on ssl connection", "No binding info - dropping the connection"}) {
      EXPECT_EQ(1u, CountLines(capture_, kLogError, line, false, "Message")) << line;
   }
}

TEST_F(ClusterConnectionsTest, WithoutTlsEveryPeerPasses) {
   ScopedSetting port("ravik.tcpPort", FreePort());
   ScopedSetting ssl("ravik.useSSL", "false");
   StartAgent();
   Install({Host("host-17", "192.0.2.17", "AA:BB")});
   listeners_.Register(15, agentSide_.Listener());
   Ref<MsgConnection> peer = Dial(peerSide_);
   ASSERT_TRUE(Eventually([&] { return DialledOk() == 1; }));
   peer->SendMsg(Ref<MsgLib::Msg>(new MsgLib::Msg(0, 15)).GetPtr());
   ASSERT_TRUE(agentSide_.WaitForDeliveries(1));
   EXPECT_EQ(-1, Bad());
}

TEST_F(ClusterConnectionsTest, TheSlaveSendsItsSlaveMessageToATrustedMaster) {
   StartAgent(false);
   StartMaster();
   Install({Host("host-1", "127.0.0.1", thumbprint_), Host("host-2", "127.0.0.1", thumbprint_)});
   listeners_.Register(0, masterSide_.Listener());
   ConfirmSlaves();
   Ref<ClusterMaster> master;
   ASSERT_TRUE(Connect(masterPort_, "host-2", master));
   ASSERT_TRUE(master);
   EXPECT_EQ("host-2", master->GetHostId());
   EXPECT_TRUE(impl_->ReceivedMasterConfirm()) << "the connect holds once the master answered";
   EXPECT_EQ(1u, Count(kLogInfo, "Connecting to master host-2 @ 127.0.0.1:" + std::to_string(masterPort_)));
   EXPECT_EQ(1u, Count(kLogInfo, "Connected to master @ host-2"));
   ASSERT_TRUE(masterSide_.WaitForDeliveries(1));
   // Election id at 8, no host UUID (flag at 16), padding, the host id's length at 36, the id at 40.
   std::string expected(32, '\0');
   const uint64_t id = htole64(0x1122334455667788ULL);
   std::memcpy(&expected[0], &id, 8);
   const uint32_t length = htole32(6);
   std::memcpy(&expected[28], &length, 4);
   expected += "host-1";
   EXPECT_EQ(expected, masterSide_.Deliveries()[0].body);
   EXPECT_EQ(0u, masterSide_.Deliveries()[0].type);
   // The election reports each connect next, and the manager lets go of the connection it opened.
   impl_->ChangeElectionState(2, ClusterElection::kCandidate, {});
   CloseAndSettle(master->GetConnection());
}

TEST_F(ClusterConnectionsTest, WithTestPingsSetTheSlaveStartsASeriesAfterItsSlaveMessage) {
   StartAgent(false);
   ClusterSettings settings = GetClusterSettings();
   settings.testPingsToSend = 2;
   settings.testPingSize = 8;
   SetClusterSettings(settings);
   StartMaster();
   Install({Host("host-1", "127.0.0.1", thumbprint_), Host("host-2", "127.0.0.1", thumbprint_)});
   listeners_.Register(0, masterSide_.Listener());
   listeners_.Register(15, masterSide_.Listener());
   ConfirmSlaves();
   Ref<ClusterMaster> master;
   ASSERT_TRUE(Connect(masterPort_, "host-2", master));
   ASSERT_TRUE(masterSide_.WaitForDeliveries(2));
   std::vector<Delivery> got = masterSide_.Deliveries();
   EXPECT_EQ(0u, got[0].type);
   EXPECT_EQ(15u, got[1].type);
   ASSERT_EQ(24u, got[1].body.size()) << "16 bytes and the filler";
   uint32_t count = 0;
   uint32_t sequence = 0;
   std::memcpy(&count, &got[1].body[8], 4);
   std::memcpy(&sequence, &got[1].body[12], 4);
   EXPECT_EQ(2u, le32toh(count));
   EXPECT_EQ(1u, le32toh(sequence));
   // The election reports each connect next, and the manager lets go of the connection it opened.
   impl_->ChangeElectionState(2, ClusterElection::kCandidate, {});
   CloseAndSettle(master->GetConnection());
}

TEST_F(ClusterConnectionsTest, AMasterOutsideTheHostListIsNotDialled) {
   StartAgent(false);
   StartMaster();
   Install({Host("host-1", "127.0.0.1", thumbprint_)});
   Ref<ClusterMaster> master;
   EXPECT_FALSE(Connect(masterPort_, "host-9", master));
   EXPECT_FALSE(master);
   EXPECT_EQ(1u, Count(kLogWarning, "Master host-9 has been removed from the host list - aborting connect"));
   EXPECT_EQ(0u, MasterAccepted());
}

// The master's port shows another certificate than the host list gives the master: the connect
// fails. Only where no process but the root of the master's host can listen is that the host's own
// doing, and its address listed as bad.
TEST_F(ClusterConnectionsTest, AnotherCertificateAtTheMastersPortMarksItOnlyWhereOnlyItsRootListens) {
   StartAgent(false);
   Install({Host("host-2", "127.0.0.1", RavikTest::OpensslFingerprint(certs_->caPem, "sha1"))});
   StartMaster();
   // A privileged port of our own, as only root may take one.
   Ref<MsgLib::Acceptor> privileged;
   uint32_t low = 0;
   if (geteuid() == 0) {
      for (uint32_t port = 1000; port > 900 && !privileged; --port) {
         OnPool([&] {
            try {
               low = port;
               MsgLib::CreateAcceptor(
                  "127.0.0.1", low, [](MsgLib::Acceptor *, MsgConnection *, MsgLib::DeadConnectionCallback &) {},
                  privileged);
            } catch (const Brask::Exception &) {
            }
         });
      }
   }
   const struct {
      uint32_t port;
      bool marked;
   } cases[] = {{masterPort_, false}, {privileged ? low : 0, true}};
   for (const auto &c : cases) {
      if (c.port == 0) {
         std::printf("no privileged port to listen on (run as root): only the ordinary one was tried\n");
         continue;
      }
      SCOPED_TRACE(c.port);
      Ref<ClusterMaster> master;
      EXPECT_FALSE(Connect(c.port, "host-2", master));
      EXPECT_FALSE(master);
      std::vector<std::string> blacklisting = Lines(kLogError, "Couldn't connect to master: ");
      std::vector<std::string> failed =
         Lines(kLogError, "Couldn't connect to master host-2 @ 127.0.0.1:" + std::to_string(c.port) +
                             ": a certificate that is not the master's was shown "
                             "there, at a port any process of its host may hold (");
      if (c.marked) {
         ASSERT_EQ(1u, blacklisting.size());
         EXPECT_THAT(blacklisting[0], testing::EndsWith(". Blacklisting IP 127.0.0.1"));
         EXPECT_TRUE(failed.empty());
         EXPECT_EQ(ClusterManagerImpl::kInvalidCredentials, Bad());
      } else {
         EXPECT_TRUE(blacklisting.empty());
         EXPECT_EQ(1u, failed.size());
         EXPECT_EQ(-1, Bad()) << "any process of the master's host may hold an ordinary port";
      }
   }
   if (privileged) {
      privileged->Close();
   }
}

// The master's agent moved, and a stranger of its host, any process there, holds the ordinary port it
// left, with a certificate of its own: the slave's connect there fails and holds nothing against the
// master's host, whose agent's claims the election still takes, and the connect to the port its
// agent names holds.
TEST_F(ClusterConnectionsTest, ASlaveWhoseMastersOldPortAStrangerHoldsStillHearsItsMasterAndConnects) {
   MakeStrangerCertificate();
   StartAgent(false);
   StartMaster();
   Ref<Vask::HostList> list = List("fd-1", 1, ThreeHosts(thumbprint_));
   impl_->ReplaceHostList(ClusterHostList::Create(list, Xml(list)));
   listeners_.Register(0, masterSide_.Listener());
   ConfirmSlaves();

   // The stranger takes one connection and shows its certificate.
   Ref<Brask::System::TCPServerSocket> held;
   Brask::System::GetSystemFactory()->CreateTCPServerSocket(&held);
   const uint32_t old = static_cast<uint32_t>(std::stoul(FreePort()));
   held->BindAndListen("127.0.0.1", static_cast<int>(old));
   Ref<Brask::Ssl::SSLContextImpl> strangerContext = Context(Store(strangerPem_, certs_->rsaOtherKey).GetPtr());
   std::thread stranger([&] {
      OnPool([&] {
         Ref<Brask::System::Stream> accepted;
         held->Accept(accepted);
         Ref<Brask::Ssl::SSLStream> tls;
         strangerContext->CreateStream(accepted.GetPtr(), tls);
         try {
            tls->ServerHandshake();
         } catch (const Brask::Exception &) {
            // The slave refuses the certificate.
         }
         tls->Close();
      });
   });
   Ref<ClusterMaster> master;
   EXPECT_FALSE(Connect(old, "host-2", master));
   stranger.join();
   held->Close();
   EXPECT_EQ(1u, Lines(kLogError, "Couldn't connect to master host-2 @ 127.0.0.1:" + std::to_string(old) +
                                     ": a certificate that is not the master's was shown there, at a port any "
                                     "process of its host may hold (")
                    .size());
   EXPECT_EQ(-1, Bad());

   PeerDatagrams peers;
   Ref<ClusterElection> election = ElectionOverTheAgent(ClusterHostList::Create(list, Xml(list)), peers.Port());
   ExpectHost2sClaimsTaken(*election, peers);
   election->CloseSockets();

   ASSERT_TRUE(Connect(masterPort_, "host-2", master));
   EXPECT_EQ(1u, Count(kLogInfo, "Connected to master @ host-2"));
   impl_->ChangeElectionState(2, ClusterElection::kCandidate, {});
   CloseAndSettle(master->GetConnection());
}

// A bound port that nobody listens on: a connect to it is refused, and nobody else can take it.
struct RefusingPort {
   RefusingPort() {
      fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      EXPECT_EQ(0, ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)));
      socklen_t length = sizeof(address);
      ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length);
      port = ntohs(address.sin_port);
   }
   ~RefusingPort() { ::close(fd); }
   int fd = -1;
   uint32_t port = 0;
};

TEST_F(ClusterConnectionsTest, AFailedConnectNamesTheMasterItsAddressAndTheReasonInWords) {
   ScopedSetting timeout("ravik.masterConnectTimeout", "1");
   StartAgent(false);
   BlockingSocket silent(true);
   RefusingPort refusing;
   Install({Host("host-2", "127.0.0.1", thumbprint_)});
   const struct {
      uint32_t port;
      std::string reason;
   } cases[] = {{silent.port, "it did not answer in time"}, {refusing.port, "the connection could not be made"}};
   for (const auto &c : cases) {
      Ref<ClusterMaster> master;
      EXPECT_FALSE(Connect(c.port, "host-2", master));
      EXPECT_EQ(1u, Count(kLogError,
                          "Couldn't connect to master host-2 @ 127.0.0.1:" + std::to_string(c.port) + ": " + c.reason +
                             " (after ",
                          true))
         << c.reason;
   }
   for (const std::string &line : Lines(kLogError, "Couldn't connect to master")) {
      EXPECT_THAT(line, testing::Not(testing::HasSubstr("Exception"))) << "no type names in the line";
   }
   EXPECT_EQ(-1, Bad()) << "a time-out is no sign of bad credentials";
}

// A master that died while the slave connects answers nothing: the election's watch ends the wait
// long before the connect's time-out.
TEST_F(ClusterConnectionsTest, AConnectIsGivenUpAsSoonAsItsWatchSaysSo) {
   StartAgent(false);
   BlockingSocket silent(true);
   Install({Host("host-2", "127.0.0.1", thumbprint_)});
   std::atomic<int> asked{0};
   std::atomic<int64_t> firstSlice{0};
   auto watch = [&](int64_t deadline) {
      if (asked.fetch_add(1) == 0) {
         firstSlice = deadline - Brask::System::GetMonotonicMicros();
      }
      return asked.load() < 3;
   };
   Ref<ClusterMaster> master;
   bool ok = true;
   const auto start = std::chrono::steady_clock::now();
   OnPool([&] { ok = impl_->ConnectToMaster("127.0.0.1", silent.port, 7, "host-2", master, watch); });
   const auto took = std::chrono::steady_clock::now() - start;
   EXPECT_FALSE(ok);
   EXPECT_FALSE(master);
   EXPECT_EQ(3, asked.load());
   EXPECT_GT(firstSlice.load(), 0);
   EXPECT_LE(firstSlice.load(), 100000) << "the watch is asked at least every tenth of a second";
   EXPECT_LT(took, std::chrono::seconds(10)) << "the 90 s time-out was not waited out";
   EXPECT_EQ(1u, Count(kLogError,
                       "Couldn't connect to master host-2 @ 127.0.0.1:" + std::to_string(silent.port) +
                          ": the connect was given up, as the election moved on (after ",
                       true));
   EXPECT_EQ(-1, Bad());
}

// As a master at its bound of waiting handshakes drops one more: it takes the connection and
// closes it at once.
TEST_F(ClusterConnectionsTest, AMasterThatClosesTheConnectionAtOnceIsLoggedAsSuch) {
   ScopedSetting timeout("ravik.masterConnectTimeout", "30");
   StartAgent(false);
   BlockingSocket dropping(true);
   std::thread dropper([&] {
      int fd = ::accept(dropping.fd, nullptr, nullptr);
      if (fd >= 0) {
         ::close(fd);
      }
   });
   Install({Host("host-2", "127.0.0.1", thumbprint_)});
   Ref<ClusterMaster> master;
   EXPECT_FALSE(Connect(dropping.port, "host-2", master));
   dropper.join();
   std::vector<std::string> lines = Lines(kLogError, "Couldn't connect to master");
   ASSERT_EQ(1u, lines.size());
   EXPECT_THAT(lines[0], testing::Not(testing::HasSubstr("timed out")));
   EXPECT_THAT(lines[0], testing::HasSubstr("closed by the master during the handshake"));
   EXPECT_EQ(-1, Bad()) << "a dropped connection is no sign of bad credentials";
}

// Another TLS service of the master's host shows the host's certificate, so the handshake and the
// slave message go through at its port too: the slave is the master's only once the master's agent
// spoke on the connection. A service that reads and never answers, one that answers with a message
// that is no master's, and one that hangs up at the slave message each fail the connect as a
// master that never answers does; a watch that gives up ends the wait at once.
TEST_F(ClusterConnectionsTest, AConnectHoldsOnlyOnceTheMastersAgentAnswered) {
   ScopedSetting timeout("ravik.masterConnectTimeout", "1");
   StartAgent(false);
   StartMaster();
   Install({Host("host-1", "127.0.0.1", thumbprint_), Host("host-2", "127.0.0.1", thumbprint_)});
   listeners_.Register(0, masterSide_.Listener());
   enum class Service { kSilent, kPings, kHangsUp, kSilentGivenUp, kMaster };
   const struct {
      Service service;
      const char *reason;
   } cases[] = {
      {Service::kSilent, "it did not answer in time"},
      {Service::kPings, "it did not answer in time"},
      {Service::kHangsUp, "the connection ended before the master answered"},
      {Service::kSilentGivenUp, "the connect was given up, as the election moved on"},
      {Service::kMaster, nullptr},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(static_cast<int>(c.service));
      masterSide_.onMessage = [&c](MsgConnection *connection, MsgLib::Msg *m) {
         if (m->GetType() != 0) {
            return;
         }
         if (c.service == Service::kPings) {
            Ref<MsgLib::Msg> ping(new MsgLib::Msg(16, 15));
            std::memset(ping->GetBody(), 0, 16);
            connection->SendMsg(ping.GetPtr());
         } else if (c.service == Service::kHangsUp) {
            connection->CloseAsync();
         } else if (c.service == Service::kMaster) {
            connection->SendMsg(Ref<MsgLib::Msg>(new MsgLib::Msg(0, 1)).GetPtr());
         }
      };
      const size_t connected = Count(kLogInfo, "Connected to master @ host-2");
      const std::string failed = "Couldn't connect to master host-2 @ 127.0.0.1:" + std::to_string(masterPort_) + ": " +
                                 (c.reason != nullptr ? c.reason : "") + " (after ";
      const size_t failedBefore = Count(kLogError, failed, true);
      // The election moves on once the slave message has reached the service.
      const size_t delivered = masterSide_.Deliveries().size();
      auto watch = [&](int64_t) {
         return c.service != Service::kSilentGivenUp || masterSide_.Deliveries().size() == delivered;
      };
      Ref<ClusterMaster> master;
      bool ok = false;
      const auto start = std::chrono::steady_clock::now();
      OnPool([&] { ok = impl_->ConnectToMaster("127.0.0.1", masterPort_, 7, "host-2", master, watch); });
      const auto took = std::chrono::steady_clock::now() - start;
      if (c.reason == nullptr) {
         EXPECT_TRUE(ok);
         EXPECT_TRUE(master);
         EXPECT_EQ(connected + 1, Count(kLogInfo, "Connected to master @ host-2"));
         EXPECT_LT(took, std::chrono::milliseconds(500)) << "an answering master is not kept waiting";
         impl_->ChangeElectionState(2, ClusterElection::kCandidate, {});
         CloseAndSettle(master->GetConnection());
         continue;
      }
      EXPECT_FALSE(ok);
      EXPECT_FALSE(master);
      EXPECT_EQ(connected, Count(kLogInfo, "Connected to master @ host-2"));
      EXPECT_EQ(failedBefore + 1, Count(kLogError, failed, true));
      if (c.service == Service::kSilentGivenUp) {
         EXPECT_LT(took, std::chrono::milliseconds(900)) << "not the whole time-out";
      }
   }
   EXPECT_EQ(5u, MasterAccepted()) << "each connect reached the service";
   EXPECT_EQ(-1, Bad()) << "no answer is no sign of bad credentials";
}

TEST_F(ClusterConnectionsTest, APortInUseHoldsTheElectionUninitializedUntilListeningWorks) {
   BlockingSocket taken(false);
   ScopedSetting port("ravik.tcpPort", std::to_string(taken.port));
   StartAgent(false);
   // Each host list taken is stored, and a store's end clears the local-store reason.
   EXPECT_CALL(*factory_->election, ClearUninitializedReason(ClusterElection::kReasonLocalStore))
      .Times(testing::AnyNumber());
   testing::InSequence order;
   EXPECT_CALL(*factory_->election, SetUninitializedReason(ClusterElection::kReasonTcpSockets));
   EXPECT_CALL(*factory_->election, ClearUninitializedReason(ClusterElection::kReasonTcpSockets));
   OnPool([&] { impl_->Listen(); });
   EXPECT_EQ(0u, impl_->GetListenPort());
   EXPECT_EQ(1u, Count(kLogError,
                       "Going to Uninitialized state - unable to listen for connections on port " +
                          std::to_string(taken.port) + ", error ",
                       true));
   // The start's attempt is not the last: the next host list taken tries again.
   taken.Close();
   OnPool([&] { impl_->SetHostList(List("fd-1", 1, {Host("host-2", "192.0.2.2", "T2")}).GetPtr()); });
   EXPECT_EQ(taken.port, impl_->GetListenPort());
   OnPool([&] { impl_->SetHostList(List("fd-1", 2, {Host("host-2", "192.0.2.2", "T2")}).GetPtr()); });
   OnPool([&] { impl_->Listen(); });  // open already: nothing more
   EXPECT_EQ(2u, Count(kLogInfo, "Listening for connections on port " + std::to_string(taken.port)));
}

TEST_F(ClusterConnectionsTest, AHostListChangePushesEveryThumbprintAndTheDroppedOnes) {
   StartAgent(false);
   Vask::Notifications::StartNotificationsModule();
   impl_->GetMembershipQueue()->Start(true);
   impl_->SetHostList(
      List("fd-1", 1,
           {Host("host-1", "192.0.2.1", "T1"), Host("host-2", "192.0.2.2", "T2"), Host("host-3", "192.0.2.3", "T3")})
         .GetPtr());
   impl_->SetHostList(List("fd-1", 2, {Host("host-1", "192.0.2.1", "T1"), Host("host-2", "192.0.2.2", "T2")}).GetPtr());
   ASSERT_TRUE(Eventually([&] { return Count(kLogInfo, "Updating SSL Thumbprints") == 2; }));
   ASSERT_TRUE(ZarvTesting::Drained(*impl_->GetMembershipQueue()));
   ASSERT_EQ(2u, factory_->Pushes().size());
   std::vector<ClusterTesting::TestFactory::Push> pushes = factory_->Pushes();
   EXPECT_EQ((std::set<std::string>{"T1", "T2"}), pushes[1].add);
   EXPECT_EQ((std::set<std::string>{"T3"}), pushes[1].remove);
   EXPECT_EQ(1u, Count(kLogVerbose,
                       "2 thumbprints are to be added, 1 thumbprints are to be removed, number thumbprints changes "
                       "from 3 to 2"));

   impl_->PushAllThumbprints();
   ASSERT_EQ(3u, factory_->Pushes().size());
   EXPECT_EQ((std::set<std::string>{"T1", "T2"}), factory_->Pushes()[2].add);
   EXPECT_TRUE(factory_->Pushes()[2].remove.empty());

   factory_->pushFails = true;
   impl_->PushAllThumbprints();
   std::vector<std::string> lines = Lines(kLogError, "Failed to push SSL thumbprints to calyd,(");
   ASSERT_EQ(1u, lines.size());
   EXPECT_THAT(lines[0], testing::HasSubstr("calyd is not connected"));
   EXPECT_THAT(lines[0], testing::EndsWith("), we will retry when connected to calyd again"));
}

TEST_F(ClusterConnectionsTest, TheEndOfAReplacedConnectionLeavesTheSlavesCurrentOneAlone) {
   StartAgent(false);
   Ref<ClusterMocks::NullMsgConnection> replaced(new ClusterMocks::NullMsgConnection());
   Ref<ClusterMocks::NullMsgConnection> current(new ClusterMocks::NullMsgConnection());
   replaced->SetPeerId("host-2");
   current->SetPeerId("host-2");
   Ref<Vask::HostInfo> info(new Vask::HostInfo());
   info->hostId = "host-2";
   Ref<ClusterSlave> slave(
      new ClusterSlave(impl_.GetPtr(), 1, current, Ref<ClusterHostInfo>(new ClusterHostInfo(info)), 1, 0));
   slave->SetStateForTest(kSlaveLive);
   impl_->AddSlaveForTest(slave);
   impl_->HandleHeartbeatReply(replaced.GetPtr());
   EXPECT_EQ(1u, Count(kLogVerbose, "Heartbeat message from non-slave")) << "an old connection speaks for no slave";
   impl_->DeadSlaveCnx(replaced.GetPtr());
   EXPECT_FALSE(slave->IsConnectionDead());
   EXPECT_EQ(kSlaveLive, slave->GetState());
   impl_->DeadSlaveCnx(current.GetPtr());
   EXPECT_TRUE(slave->IsConnectionDead()) << "its own connection's end still counts";
}

TEST_F(ClusterConnectionsTest, HeartbeatRepliesAndDeadConnectionsOfNonSlavesAreIgnored) {
   StartAgent(false);
   Ref<ClusterMocks::NullMsgConnection> stranger(new ClusterMocks::NullMsgConnection());
   stranger->SetPeerId("host-5");
   impl_->HandleHeartbeatReply(stranger.GetPtr());
   impl_->DeadSlaveCnx(stranger.GetPtr());
   EXPECT_EQ(1u, Count(kLogVerbose, "Heartbeat message from non-slave"));
   EXPECT_EQ(1u, Count(kLogInfo, "DeadSlaveCnx: Dead connection"));
}

// A process that held the cluster port while the agent started keeps it from the agent no longer
// than it holds it: the listen is tried again every period, with the holder said at error each
// time, and not only when a host list comes.
TEST_F(ClusterConnectionsTest, AClusterPortTakenAtTheStartIsTriedAgainAndListensOnceFreed) {
   Brask::System::SimulatedClock &clock = ZarvTesting::NewClock();
   Brask::System::ScopedClock scoped(clock);
   BlockingSocket taken(true);
   ScopedSetting port("ravik.tcpPort", std::to_string(taken.port));
   StartAgent(false);
   {
      testing::InSequence order;
      EXPECT_CALL(*factory_->election, SetUninitializedReason(ClusterElection::kReasonTcpSockets)).Times(2);
      EXPECT_CALL(*factory_->election, ClearUninitializedReason(ClusterElection::kReasonTcpSockets));
   }
   OnPool([&] { impl_->Listen(); });
   EXPECT_EQ(0u, impl_->GetListenPort());
   const std::string held = "Port " + std::to_string(taken.port) + " is held by user ";
   std::vector<std::string> said = Lines(kLogError, held);
   ASSERT_EQ(1u, said.size());
   EXPECT_THAT(said[0], testing::HasSubstr(", process " + std::to_string(getpid()) + " ("));
   // Still held at the next try.
   ASSERT_TRUE(clock.AdvanceWhenIdle(ClusterManagerImpl::kListenRetryMicros));
   ASSERT_TRUE(Eventually([&] { return Lines(kLogError, held).size() == 2; }));
   EXPECT_EQ(0u, impl_->GetListenPort());
   taken.Close();
   ASSERT_TRUE(clock.AdvanceWhenIdle(ClusterManagerImpl::kListenRetryMicros - 1));
   ASSERT_TRUE(clock.WaitIdle());
   EXPECT_EQ(0u, impl_->GetListenPort()) << "not before its period";
   clock.Advance(1);
   EXPECT_TRUE(Eventually([&] { return impl_->GetListenPort() == taken.port; }));
}

// Another listener of the port, which did not share it, closed its connections before it left:
// they wait out their TIME_WAIT on the port for a minute, which would keep it from the agent as
// long. The agent's next try listens.
TEST_F(ClusterConnectionsTest, ConnectionsThatAnotherListenerClosedDoNotKeepTheClusterPort) {
   if (geteuid() != 0) {
      GTEST_SKIP() << "ending others' connections needs CAP_NET_ADMIN (run as root)";
   }
   Brask::System::SimulatedClock &clock = ZarvTesting::NewClock();
   Brask::System::ScopedClock scoped(clock);
   uint32_t taken = 0;
   {
      BlockingSocket other(true);
      taken = other.port;
      const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in at{};
      at.sin_family = AF_INET;
      at.sin_port = htons(static_cast<uint16_t>(taken));
      at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ASSERT_EQ(0, ::connect(client, reinterpret_cast<sockaddr *>(&at), sizeof at));
      const int accepted = ::accept(other.fd, nullptr, nullptr);
      ASSERT_GE(accepted, 0);
      // The listener's side closes first, and so waits out the TIME_WAIT.
      ::close(accepted);
      char byte;
      EXPECT_EQ(0, ::recv(client, &byte, 1, 0));
      ::close(client);
   }
   ASSERT_TRUE(Eventually([&] { return Brask::System::PortHolder(taken).find("TIME_WAIT") != std::string::npos; }));
   ScopedSetting port("ravik.tcpPort", std::to_string(taken));
   StartAgent(false);
   EXPECT_CALL(*factory_->election, SetUninitializedReason(ClusterElection::kReasonTcpSockets))
      .Times(testing::AtMost(1));
   EXPECT_CALL(*factory_->election, ClearUninitializedReason(ClusterElection::kReasonTcpSockets));
   OnPool([&] { impl_->Listen(); });
   if (impl_->GetListenPort() == 0) {
      ASSERT_TRUE(clock.AdvanceWhenIdle(ClusterManagerImpl::kListenRetryMicros));
   }
   EXPECT_TRUE(Eventually([&] { return impl_->GetListenPort() == taken; }));
}

// A cluster connection leaves from a privileged port, on which a service of its host may listen
// meanwhile, on the wildcard address or on one of its own: no connection keeps it off its port.
TEST_F(ClusterConnectionsTest, AServiceOfTheHostListensOnTheSourcePortOfEveryClusterConnection) {
   StartAgent(false);
   StartMaster();
   for (int i = 0; i < 3; ++i) {
      Dial(peerSide_, masterPort_);
   }
   ASSERT_TRUE(Eventually([&] { return MasterAccepted() == 3 && DialledOk() == 3; }));
   std::vector<Ref<MsgConnection>> accepted;
   {
      std::lock_guard<std::mutex> hold(mutex_);
      accepted = masterAccepted_;
   }
   for (const Ref<MsgConnection> &connection : accepted) {
      std::string address;
      uint32_t source = 0;
      connection->GetPeerAddress(address, source);
      if (source >= MsgLib::kPrivilegedPortEnd) {
         GTEST_SKIP() << "needs privileged ports to connect from, as the agent has (run as root)";
      }
      for (const char *local : {"0.0.0.0", "127.0.0.1"}) {
         SCOPED_TRACE(std::string(local) + ":" + std::to_string(source));
         const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
         ASSERT_GE(fd, 0);
         const int on = 1;
         ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
         sockaddr_in at{};
         at.sin_family = AF_INET;
         at.sin_port = htons(static_cast<uint16_t>(source));
         ::inet_pton(AF_INET, local, &at.sin_addr);
         EXPECT_EQ(0, ::bind(fd, reinterpret_cast<sockaddr *>(&at), sizeof at)) << strerror(errno);
         EXPECT_EQ(0, ::listen(fd, 1)) << strerror(errno);
         ::close(fd);
      }
   }
}

// Stops every thread that writes a line holding the text, until released, with whatever locks
// it holds: a hold of them that the test decides.
class LineGate : public Brask::Service::LogWriter, public Brask::ObjectImpl {
public:
   explicit LineGate(std::string text) : _text(std::move(text)) {}
   void Write(int32_t, const char *data, int32_t length) override {
      if (std::string_view(data, static_cast<size_t>(length)).find(_text) == std::string_view::npos) {
         return;
      }
      std::unique_lock<std::mutex> hold(_mutex);
      _reached = true;
      _changed.notify_all();
      _changed.wait(hold, [&] { return _released; });
   }
   void Close() override {}
   Ref<Brask::Writer> GetWriter() override { return Ref<Brask::Writer>(); }
   bool IsEnabled(int32_t) override { return true; }
   // Writes of other threads pass meanwhile.
   void Lock() override {}
   void Unlock() override {}

   bool WaitReached() {
      std::unique_lock<std::mutex> hold(_mutex);
      return _changed.wait_for(hold, std::chrono::seconds(60), [&] { return _reached; });
   }
   void Release() {
      std::lock_guard<std::mutex> hold(_mutex);
      _released = true;
      _changed.notify_all();
   }

private:
   const std::string _text;
   std::mutex _mutex;
   std::condition_variable _changed;
   bool _reached = false;
   bool _released = false;
};

// The listener dies while a peer's delivery waits for the host list, whose update waits for the
// listener's lock: the close of the dead listener waits for that delivery, so it must not hold the
// lock the update needs. All three end.
TEST_F(ClusterConnectionsTest, ADeadListenersCloseADeliveryAndAHostListUpdateMeetWithoutAHang) {
   Brask::System::SimulatedClock &clock = ZarvTesting::NewClock();
   Brask::System::ScopedClock scoped(clock);
   ScopedSetting port("ravik.tcpPort", FreePort());
   StartAgent();
   EXPECT_CALL(*factory_->election, SetUninitializedReason(testing::_)).Times(testing::AnyNumber());
   EXPECT_CALL(*factory_->election, ClearUninitializedReason(testing::_)).Times(testing::AnyNumber());
   const std::vector<Ref<Vask::HostInfo>> hosts = {Host("host-1", "127.0.0.1", "AA:BB"),
                                                   Host("host-17", "192.0.2.17", thumbprint_)};
   Install(hosts);
   Ref<LineGate> gate(new LineGate("Old host version"));
   Brask::Service::GetDefaultLogger()->GetOutput()->AddWriter("aLineGate", Ref<Brask::Service::LogWriter>(gate));
   std::atomic<int> ended{0};
   // The update, stopped with the host list's lock held.
   std::thread update([&] {
      OnPool([&] { impl_->SetHostList(List("fd-1", 2, hosts).GetPtr()); });
      ++ended;
   });
   ASSERT_TRUE(gate->WaitReached());
   // A peer whose delivery waits for that lock.
   Dial(peerSide_);
   ASSERT_TRUE(Eventually([&] { return DialledOk() == 1; }));
   ASSERT_TRUE(clock.WaitIdle());
   // The listener dies; its close waits for the delivery.
   std::thread died([&] {
      OnPool([&] {
         MsgLib::DeadConnectionCallback dead;
         impl_->AcceptConnection(nullptr, nullptr, dead);
      });
      ++ended;
   });
   ASSERT_TRUE(clock.WaitIdle());
   gate->Release();
   if (!Eventually([&] { return ended.load() == 2; })) {
      // Joining would hang as they do, and so would the fixture's end.
      std::fprintf(stderr, "FAILED: the listener's close, the delivery and the host-list update hang\n");
      std::_Exit(1);
   }
   update.join();
   died.join();
   Ref<Brask::Service::LogWriter> removed;
   Brask::Service::GetDefaultLogger()->GetOutput()->RemoveWriter("aLineGate", &removed);
}

}  // namespace
